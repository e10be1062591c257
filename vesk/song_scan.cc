#include "vesk/song_scan.h"

#include <charconv>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "vesk/internal/keys.h"
#include "vesk/vesk.h"

namespace vesk {
namespace {

// The records of one song, answering reads of them as the whole store would.
// Reads of any other key find nothing, which a song's own reads never make.
class SongRecords : public KVS {
 public:
  Error Close() override { return {}; }
  Error Delete(std::string_view) override {
    return Error::New(Error::Kind::kUnsupported, "a scanned song is read-only");
  }
  Error Set(std::string_view, std::string_view) override {
    return Error::New(Error::Kind::kUnsupported, "a scanned song is read-only");
  }
  Error Get(std::string_view key, std::string* value) override {
    auto it = records_.find(key);
    if (it == records_.end()) return ErrKVSKeyNotFound;
    value->assign(it->second);
    return {};
  }

  void Clear() { records_.clear(); }
  void Add(std::string_view key, std::string_view value) {
    records_.emplace(std::string(key), std::string(value));
  }
  bool Empty() const { return records_.empty(); }

 private:
  std::map<std::string, std::string, std::less<>> records_;
};

// Reads the canonical decimal number at the front of `s` (no leading zeros,
// a minus sign when negative) into *n; returns the rest of `s`, or nothing
// when `s` does not start with one.
bool takeNumber(std::string_view* s, int64_t* n) {
  auto [end, ec] = std::from_chars(s->data(), s->data() + s->size(), *n);
  if (ec != std::errc()) return false;
  const std::string_view digits(s->data(), static_cast<size_t>(end - s->data()));
  // Keys are written without leading zeros or a plus sign: "no01" is no
  // song's key.
  char buf[24];
  auto [canonicalEnd, unused] = std::to_chars(buf, buf + sizeof buf, *n);
  if (digits != std::string_view(buf, static_cast<size_t>(canonicalEnd - buf))) return false;
  s->remove_prefix(digits.size());
  return true;
}

// Reads the canonical decimal number that is the whole of `s` into *n.
bool wholeNumber(std::string_view s, int64_t* n) { return takeNumber(&s, n) && s.empty(); }

}  // namespace

Error Vesk::GetSongWithLyrics(int64_t n, std::unique_ptr<Song>* song) {
  song->reset();
  const std::string songKey = internal::SongKey(n);
  const std::string lyricPrefix = songKey + "-lyric";
  std::unique_ptr<Song> read;
  Error readErr = ErrSongIdNotFound;
  bool first = true;
  Error err = db_->Scan(songKey, [&](std::string_view key, std::string_view value) {
    if (first) {
      first = false;
      // The first key at or after the song's is another's when the song has
      // no record.
      if (key != songKey || value.empty()) return false;
      readErr = songFromRecord(n, value, &read, SongRead::WithoutPage);
      return !readErr && read->Entries && !read->Entries->empty();
    }
    // Keys between the song's record and its lyric records belong to
    // nobody; past its lyric records no key of this song follows.
    if (!key.starts_with(lyricPrefix)) return key < lyricPrefix;
    int64_t p = 0;
    if (!wholeNumber(key.substr(lyricPrefix.size()), &p) ||
        static_cast<uint64_t>(p) >= read->Entries->size()) {
      return true;
    }
    SongEntry* entry = (*read->Entries)[static_cast<size_t>(p)].get();
    if (entry == nullptr || !entry->HasLyric || value.empty()) return true;
    std::shared_ptr<SongLyric> lyric;
    // A record that decodes only in part is an error to GetLyric: none.
    if (entry->attachRecord(value, &lyric)) entry->AttachLyric(nullptr);
    return true;
  });
  if (err.IsScanUnsupported()) {
    readErr = GetSong(n, &read, SongRead::WithoutPage);
    if (!readErr && read->Entries) {
      for (const std::unique_ptr<SongEntry>& entry : *read->Entries) {
        if (entry == nullptr || !entry->HasLyric) continue;
        std::shared_ptr<SongLyric> lyric;
        if (entry->GetLyric(&lyric)) entry->AttachLyric(nullptr);
      }
    }
  } else if (err) {
    return err;
  }
  *song = std::move(read);
  return readErr;
}

Error ScanSongs(KVS* kvs, int64_t first, int64_t last, const SongScanVisit& visit) {
  auto owned = std::make_unique<SongRecords>();
  SongRecords* records = owned.get();
  Vesk song(std::move(owned));
  // A song's lyric records ("no<n>-lyric<p>") sort right after its song
  // record ("no<n>") and before any other song's, so a song is whole when
  // the next song record, or the end, is reached.
  int64_t current = 0;
  bool stopped = false;
  auto flush = [&] {
    if (records->Empty()) return;
    if (!visit(current, &song)) stopped = true;
    records->Clear();
  };
  Error err = kvs->Scan("no", [&](std::string_view key, std::string_view value) {
    std::string_view rest = key.substr(2);
    int64_t n = 0;
    if (!takeNumber(&rest, &n) || n < first || n > last) return true;
    if (rest.empty()) {
      flush();
      if (stopped) return false;
      current = n;
      records->Add(key, value);
      return true;
    }
    constexpr std::string_view kLyric = "-lyric";
    int64_t p = 0;
    if (n == current && !records->Empty() && rest.starts_with(kLyric)) {
      rest.remove_prefix(kLyric.size());
      if (takeNumber(&rest, &p) && rest.empty()) records->Add(key, value);
    }
    return true;
  });
  if (!err && !stopped) flush();
  return err;
}

}  // namespace vesk
