#include <memory>
#include <string>

#include "vesk/internal/record_codec.h"
#include "vesk/song.h"
#include "vesk/vesk.h"

namespace vesk {

namespace {

constexpr char kLocalMaxIdKey[] = "local-max-id";

// A run of this many numbers without a song-list page ends the scan; shorter
// runs (gaps in the remote numbering) are bridged.
constexpr int kMaxMisses = 100;

// A stop caused by one stored song names it, so that the operator knows
// which song to fetch again.
Error aboutSong(int64_t n, const Error& err) {
  return Error::New("song " + std::to_string(n) + ": " + err.Text());
}

}  // namespace

Error Vesk::findLocalMaxId(int64_t* id) {
  *id = 0;
  int64_t lastMatch = 0;
  int noMatch = 0;
  for (int64_t i = 1; noMatch < kMaxMisses; i++) {
    std::unique_ptr<Song> song;
    bool hit = false;
    Error err = GetSong(i, &song);
    if (err == ErrSongIdNotFound) {
      hit = false;
    } else if (err) {
      // A record that does not decode comes with the song; a store failure
      // does not, and is passed on as it is.
      return song ? aboutSong(i, err) : err;
    } else {
      bool isNotFound = false;
      err = song->HTMLIsNotFound(&isNotFound);
      if (err == ErrInvalidHTMLStateDetected) {
        hit = false;
      } else if (err) {
        return aboutSong(i, err);
      } else {
        hit = !isNotFound;
      }
    }
    if (hit) {
      noMatch = 0;
      lastMatch = i;
    } else {
      noMatch++;
    }
  }
  *id = lastMatch;
  return {};
}

Error Vesk::UpdateLocalMaxId() {
  int64_t id = 0;
  if (Error err = findLocalMaxId(&id)) return err;
  std::string encoded;
  if (Error err = internal::EncodeInt(id, &encoded)) return err;
  if (Error err = db_->Set(kLocalMaxIdKey, encoded)) return err;
  // Only after the write, so that the cache never holds a value the store
  // does not; one atomic store publishes the whole value to readers.
  localMaxId_.store(std::make_shared<const int64_t>(id));
  return {};
}

}  // namespace vesk
