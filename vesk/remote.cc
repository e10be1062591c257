#include "vesk/song.h"
#include "vesk/vesk.h"

namespace vesk {

// STUB: replaced by the page fetcher.
Error Vesk::GetSongFromRemote(int64_t, std::unique_ptr<Song>*) {
  return Error::New("not implemented");
}

}  // namespace vesk
