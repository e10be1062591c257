#include "vesk/song.h"

namespace vesk {

// STUB: replaced by the entry extraction.
Error Song::RegenerateSongEntriesFromHTML() { return Error::New("not implemented"); }

}  // namespace vesk
