// Error values of the archive layer: the shared errors that are about the
// archive, made once when the library initialises, each of a kind of its own
// (recognised by the kind test named beside it, never by identity).
#ifndef VESK_ERROR_H_
#define VESK_ERROR_H_

#include "base/error.h"

namespace vesk {

// The archive's errors are the base layer's; the name stays for its callers.
using Error = kelo::base::Error;

extern const Error ErrKVSKeyNotFound;  // "key not found", IsKeyNotFound (IsNotFound)
// "Invalid html state detected", IsInvalidHTMLState (IsCorruption)
extern const Error ErrInvalidHTMLStateDetected;
extern const Error ErrSongIdNotFound;  // "id not found", IsSongIdNotFound (IsNotFound)
// "store cannot be read in key order", IsScanUnsupported (IsUnsupported)
extern const Error ErrKVSScanUnsupported;

}  // namespace vesk

#endif  // VESK_ERROR_H_
