#include <memory>
#include <string>

#include "vesk/internal/keys.h"
#include "vesk/internal/record_codec.h"
#include "vesk/scan_memo.h"
#include "vesk/song.h"
#include "vesk/vesk.h"

namespace vesk {

namespace {

constexpr char kLocalMaxIdKey[] = "local-max-id";
constexpr char kScanMemoKey[] = "local-max-id-memo";

// A run of this many numbers without a song-list page ends the scan; shorter
// runs (gaps in the remote numbering) are bridged.
constexpr int kMaxMisses = 100;

// A stop caused by one stored song names it, so that the operator knows
// which song to fetch again.
Error aboutSong(int64_t n, const Error& err) {
  return Error::New(err.kind(), "song " + std::to_string(n) + ": " + err.Text());
}

}  // namespace

Error Vesk::findLocalMaxId(int64_t* id, const ScanMemo* seen, const ScanMemo* known,
                           ScanMemo* found, int64_t* parsed) {
  *id = 0;
  int64_t lastMatch = 0;
  int noMatch = 0;
  std::string record;
  for (int64_t i = 1; noMatch < kMaxMisses; i++) {
    bool hit = false;
    // As GetSong reads it: no record, or an empty one, is no song.
    Error err = db_->Get(internal::SongKey(i), &record);
    if (err.IsKeyNotFound() || (!err && record.empty())) {
      hit = false;
    } else if (err) {
      return err;
    } else {
      ScanMemo::Hash hash;
      std::optional<ScanMemo::Verdict> verdict;
      if (seen != nullptr || known != nullptr || found != nullptr) hash = ScanMemo::Of(record);
      if (seen != nullptr) verdict = seen->Find(i, hash);
      if (!verdict && known != nullptr) verdict = known->Find(i, hash);
      if (!verdict) {
        std::unique_ptr<Song> song;
        ++*parsed;
        // A record that does not decode stops the scan, named.
        if (err = songFromRecord(i, record, &song, SongRead::WithPage); err) {
          return aboutSong(i, err);
        }
        bool isNotFound = false;
        err = song->HTMLIsNotFound(&isNotFound);
        if (err && !err.IsInvalidHTMLState()) return aboutSong(i, err);
        verdict = !err && !isNotFound ? ScanMemo::Verdict::kHit : ScanMemo::Verdict::kMiss;
      }
      if (found != nullptr) found->Put(i, hash, *verdict);
      hit = *verdict == ScanMemo::Verdict::kHit;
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

Error Vesk::writeLocalMaxId(int64_t id) {
  std::string encoded;
  if (Error err = internal::EncodeInt(id, &encoded)) return err;
  if (Error err = db_->Set(kLocalMaxIdKey, encoded)) return err;
  // Only after the write, so that the cache never holds a value the store
  // does not; one atomic store publishes the whole value to readers.
  localMaxId_.store(std::make_shared<const int64_t>(id));
  return {};
}

Error Vesk::UpdateLocalMaxId() {
  int64_t id = 0, parsed = 0;
  if (Error err = findLocalMaxId(&id, nullptr, nullptr, nullptr, &parsed)) return err;
  return writeLocalMaxId(id);
}

Error Vesk::UpdateLocalMaxIdRemembering(int64_t* parsed, const ScanMemo* known) {
  int64_t ownParsed = 0;
  if (parsed == nullptr) parsed = &ownParsed;
  *parsed = 0;
  std::string bytes;
  ScanMemo seen;
  // A memo that cannot be read is no memo: every record is examined.
  if (!db_->Get(kScanMemoKey, &bytes)) seen = ScanMemo::Decode(bytes);
  ScanMemo found;
  int64_t id = 0;
  if (Error err = findLocalMaxId(&id, &seen, known, &found, parsed)) return err;
  if (Error err = writeLocalMaxId(id)) return err;
  // Only a shortcut for the next scan: if it is not written, that scan
  // examines every record.
  (void)db_->Set(kScanMemoKey, found.Encode());
  return {};
}

}  // namespace vesk
