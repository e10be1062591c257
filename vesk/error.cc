#include "vesk/error.h"

#include "vesk/kvs.h"

namespace vesk {

Error Error::New(std::string text) {
  return Error(std::make_shared<const std::string>(std::move(text)));
}

const std::string& Error::Text() const {
  static const std::string kNone;
  return rep_ ? *rep_ : kNone;
}

// Defined together, in this order, so that their initialisation order is fixed.
const Error ErrKVSKeyNotFound = Error::New("key not found");
const Error ErrInvalidHTMLStateDetected = Error::New("Invalid html state detected");
const Error ErrSongIdNotFound = Error::New("id not found");
const Error ErrKVSScanUnsupported = Error::New("store cannot be read in key order");

Error KVS::Scan(std::string_view, const ScanVisit&) { return ErrKVSScanUnsupported; }

}  // namespace vesk
