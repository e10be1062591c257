#include "base/error.h"

namespace kelo::base {

Error Error::New(Kind kind, std::string text) {
  // A failure of kind "none" would read as ok() to one caller and as a
  // failure to another.
  if (kind == Kind::kNone) kind = Kind::kOther;
  return Error(std::make_shared<const Rep>(Rep{kind, std::move(text)}));
}

const std::string& Error::Text() const {
  static const std::string kNone;
  return rep_ ? rep_->text : kNone;
}

}  // namespace kelo::base
