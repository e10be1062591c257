// Error values of the archive layer: the shared errors that are about the
// archive, made once when the library initialises, compared by identity.
#ifndef VESK_ERROR_H_
#define VESK_ERROR_H_

#include "base/error.h"

namespace vesk {

// The archive's errors are the base layer's; the name stays for its callers.
using Error = kelo::base::Error;

extern const Error ErrKVSKeyNotFound;            // "key not found", IsNotFound
extern const Error ErrInvalidHTMLStateDetected;  // "Invalid html state detected", IsCorruption
extern const Error ErrSongIdNotFound;            // "id not found", IsNotFound
extern const Error ErrKVSScanUnsupported;  // "store cannot be read in key order", IsUnsupported

}  // namespace vesk

#endif  // VESK_ERROR_H_
