#include "vesk/error.h"

namespace vesk {

// Defined together, in this order, so that their initialisation order is fixed.
const Error ErrKVSKeyNotFound = Error::New(Error::Kind::kKeyNotFound, "key not found");
const Error ErrInvalidHTMLStateDetected =
    Error::New(Error::Kind::kInvalidHTMLState, "Invalid html state detected");
const Error ErrSongIdNotFound = Error::New(Error::Kind::kSongIdNotFound, "id not found");
const Error ErrKVSScanUnsupported =
    Error::New(Error::Kind::kScanUnsupported, "store cannot be read in key order");

}  // namespace vesk
