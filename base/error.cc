#include "base/error.h"

namespace kelo::base {

Error Error::New(std::string text) {
  return Error(std::make_shared<const std::string>(std::move(text)));
}

const std::string& Error::Text() const {
  static const std::string kNone;
  return rep_ ? *rep_ : kNone;
}

}  // namespace kelo::base
