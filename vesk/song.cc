#include "vesk/song.h"

#include "vesk/internal/document.h"
#include "vesk/internal/keys.h"
#include "vesk/internal/record_codec.h"
#include "vesk/vesk.h"

namespace vesk {

Song::Song(int64_t index, Vesk* parent) : index_(index), parent_(parent) {}
Song::~Song() = default;

namespace {

// Records are read into a buffer kept by each thread: composition reads a
// song record on every try, and a fresh allocation of a large record per read
// costs page faults and, between threads, the allocator's work of handing
// the pages back and forth. A buffer grown past kKeptReadBytes by a rare huge
// record is given back after the read.
constexpr size_t kKeptReadBytes = 16 << 20;

class ReadBuffer {
 public:
  ReadBuffer() : bytes_(buffer()) { bytes_.clear(); }
  ~ReadBuffer() {
    if (bytes_.capacity() > kKeptReadBytes) std::string().swap(bytes_);
  }
  ReadBuffer(const ReadBuffer&) = delete;
  ReadBuffer& operator=(const ReadBuffer&) = delete;

  std::string* get() { return &bytes_; }

 private:
  static std::string& buffer() {
    thread_local std::string bytes;
    return bytes;
  }
  std::string& bytes_;
};

}  // namespace

Error Vesk::GetSong(int64_t n, std::unique_ptr<Song>* song, SongRead read) {
  song->reset();
  ReadBuffer songBytes;
  Error err = db_->Get(internal::SongKey(n), songBytes.get());
  if (err.IsKeyNotFound()) return ErrSongIdNotFound;
  if (err) return err;
  if (songBytes.get()->empty()) return ErrSongIdNotFound;
  return songFromRecord(n, *songBytes.get(), song, read);
}

Error Vesk::songFromRecord(int64_t n, std::string_view record, std::unique_ptr<Song>* song,
                           SongRead read) {
  auto result = std::make_unique<Song>(n, this);
  Error decodeErr = internal::DecodeSong(record, result.get(), read);
  if (result->Entries) {
    int64_t p = 0;
    for (auto& entry : *result->Entries) {
      if (entry) {
        entry->index_ = p;
        entry->parent_ = result.get();
      }
      p++;
    }
  }
  *song = std::move(result);
  return decodeErr;
}

Error SongEntry::GetLyric(std::shared_ptr<SongLyric>* lyric) {
  lyric->reset();
  if (!HasLyric) return Error::New(Error::Kind::kInvalidArgument, "This is no lyric entry");
  if (lyric_) {
    *lyric = lyric_;
    return {};
  }
  if (parent_ == nullptr || parent_->GetParent() == nullptr) {
    // Extracted entries always carry their lyric; one without a way back to
    // the store has nowhere to read it from.
    return Error::New(Error::Kind::kNotFound, "lyric not found");
  }
  ReadBuffer lyricBytes;
  Error err = parent_->GetParent()->db()->Get(internal::LyricKey(parent_->GetIndex(), index_),
                                              lyricBytes.get());
  if (err) return err;
  if (lyricBytes.get()->empty()) return Error::New(Error::Kind::kNotFound, "lyric not found");
  return attachRecord(*lyricBytes.get(), lyric);
}

Error Vesk::GetEntryLyric(int64_t n, int64_t p, std::shared_ptr<SongLyric>* lyric) {
  lyric->reset();
  ReadBuffer lyricBytes;
  if (Error err = db_->Get(internal::LyricKey(n, p), lyricBytes.get())) return err;
  if (lyricBytes.get()->empty()) return Error::New(Error::Kind::kNotFound, "lyric not found");
  auto loaded = std::make_shared<SongLyric>();
  Error decodeErr = internal::DecodeLyric(*lyricBytes.get(), loaded.get());
  *lyric = std::move(loaded);
  return decodeErr;
}

Error SongEntry::attachRecord(std::string_view record, std::shared_ptr<SongLyric>* lyric) {
  auto loaded = std::make_shared<SongLyric>();
  Error decodeErr = internal::DecodeLyric(record, loaded.get());
  loaded->parent_ = this;
  lyric_ = loaded;
  *lyric = std::move(loaded);
  return decodeErr;
}

Error Song::UpdateSong() {
  if (parent_ == nullptr) return Error::New("song has no archive to be written to");
  return updateSong(parent_->db());
}

Error Song::UpdateSong2(KVS* kvs) { return updateSong(kvs); }

Error Song::updateSong(KVS* kvs) {
  // The record is as large as the page and its titles: room for it at once,
  // where growing by doubling would leave up to twice that allocated.
  size_t recordBytes = 64 + (HTML ? HTML->size() : 0);
  if (Entries) {
    for (const auto& entry : *Entries) recordBytes += 24 + (entry ? entry->Title.size() : 0);
  }
  std::string buffer;
  buffer.reserve(recordBytes);
  if (Error err = internal::EncodeSong(*this, &buffer)) return err;
  if (Error err = kvs->Set(internal::SongKey(index_), buffer)) return err;
  if (!Entries) return {};

  for (size_t p = 0; p < Entries->size(); p++) {
    const std::string key = internal::LyricKey(index_, static_cast<int64_t>(p));
    SongEntry* entry = (*Entries)[p].get();
    if (entry == nullptr || !entry->HasLyric) {
      // A stale lyric record is harmless (no entry with a lyric points at it);
      // its failure is not reported.
      (void)kvs->Delete(key);
      continue;
    }
    std::shared_ptr<SongLyric> lyric = entry->AttachedLyric();
    if (!lyric) {
      // A song read back without its lyrics loaded: load what is stored, and
      // leave a record that cannot be read alone rather than overwrite it
      // with an empty text.
      Error err = entry->GetLyric(&lyric);
      if (err) continue;
    }
    buffer.clear();
    if (Error err = internal::EncodeLyric(*lyric, &buffer)) return err;
    if (Error err = kvs->Set(key, buffer)) return err;
  }
  return {};
}

}  // namespace vesk
