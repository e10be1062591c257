#include "vesk/song.h"
#include "vesk/vesk.h"

namespace vesk {

// STUB: replaced by the local maximum scan.
Error Vesk::findLocalMaxId(int64_t*) { return Error::New("not implemented"); }
Error Vesk::UpdateLocalMaxId() { return Error::New("not implemented"); }

}  // namespace vesk
