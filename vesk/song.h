// Archived song pages and their records.
//
// Stored layout (MessagePack, written byte for byte by vesk/internal/record_codec),
// a table that the formatter is kept away from:
// clang-format off
//   "local-max-id"    -> int
//   "no<n>"           -> Song      {"Entries": [SongEntry...] | nil,
//                                   "HTML": str | nil, "Received": int}
//   "no<n>-lyric<p>"  -> SongLyric {"Body": str}     (p = position in Entries)
//   SongEntry          = {"HasLyric": bool, "Title": str}
// clang-format on
//
// Ownership: a Song owns its entries; an entry holds its attached lyric (shared,
// so that composed lines may keep the text alive). `parent` links point upward
// and own nothing: lyric -> entry -> song -> handle.
//
// Thread-safety: one Song, with its entries and lyrics, is used by one thread at
// a time (GetLyric and GetDocument fill caches without a lock). Distinct Songs
// are independent.
#ifndef VESK_SONG_H_
#define VESK_SONG_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/error.h"
#include "vesk/kvs.h"

namespace vesk {

class Vesk;
class Song;
class SongEntry;
class Document;  // a parsed HTML page, vesk/internal/document.h

// What Vesk::GetSong reads of a song record. WithoutPage leaves HTML none
// without copying the page: for readers that only need the entries, a large
// page then costs a read no more than its bytes.
enum class SongRead { WithPage, WithoutPage };

// The lyric text of one entry. Lines are separated by a single line feed.
class SongLyric {
 public:
  SongLyric() = default;
  explicit SongLyric(std::string body) : Body(std::move(body)) {}

  // The entry this text was read for by GetLyric; null for one attached by
  // extraction. Valid while that entry lives.
  SongEntry* GetParent() const { return parent_; }

  // Body split at line feeds, empty pieces dropped, nothing trimmed. The views
  // point into Body and are valid while it is unchanged.
  std::vector<std::string_view> GetLines() const;

  // Body grouped into blocks separated by an empty line; each block ends in a
  // line feed. An empty Body gives the single block "\n".
  std::vector<std::string> GetBlocks() const;

  std::string Body;

 private:
  friend class SongEntry;
  SongEntry* parent_ = nullptr;
};

// One titled entry of a song page.
class SongEntry {
 public:
  SongEntry() = default;

  // Position in the song's Entries; set by GetSong (0 for an extracted entry).
  int64_t GetIndex() const { return index_; }
  // The song that holds the entry; set by GetSong (null for an extracted entry).
  Song* GetParent() const { return parent_; }

  // The entry's lyric text. HasLyric false: a new error "This is no lyric
  // entry". An attached lyric is returned without reading the store. Otherwise
  // reads "no<song>-lyric<index>" through the song's handle: a read error is
  // returned unchanged (ErrKVSKeyNotFound when absent), an empty record gives a
  // new error "lyric not found"; in those cases nothing is attached. A record
  // that decodes, even partly, is attached and returned with the decoding error.
  Error GetLyric(std::shared_ptr<SongLyric>* lyric);

  // The attached lyric, or null; never reads the store.
  const std::shared_ptr<SongLyric>& AttachedLyric() const { return lyric_; }
  // Attaches `lyric`, replacing any attached before; does not touch HasLyric.
  void AttachLyric(std::shared_ptr<SongLyric> lyric) { lyric_ = std::move(lyric); }

  std::string Title;
  bool HasLyric = false;

 private:
  friend class Vesk;
  // Decodes the stored lyric record `record` (not empty) and attaches it, as
  // GetLyric does with what it reads.
  Error attachRecord(std::string_view record, std::shared_ptr<SongLyric>* lyric);

  int64_t index_ = 0;
  Song* parent_ = nullptr;
  std::shared_ptr<SongLyric> lyric_;
};

// One archived song page.
class Song {
 public:
  using EntryList = std::vector<std::unique_ptr<SongEntry>>;

  // A song numbered `index`, read or fetched through `parent` (may be null).
  Song(int64_t index, Vesk* parent);
  ~Song();

  Song(const Song&) = delete;
  Song& operator=(const Song&) = delete;

  int64_t GetIndex() const { return index_; }
  Vesk* GetParent() const { return parent_; }

  // Writes the song record, then the lyric record of each position of Entries
  // in order (deleting the keys of positions without a lyric), to the store of
  // the parent handle (UpdateSong) or to `kvs` (UpdateSong2). Stops at the
  // first failing write and returns its error; earlier records stay written.
  // An entry that claims a lyric but has none attached gets it loaded first;
  // if it cannot be found its stored record is left as it is.
  // UpdateSong without a parent handle returns an error and writes nothing.
  // (The "2" names the variant that takes its store, e.g. a write batch;
  // both names are fixed by the design.)
  Error UpdateSong();
  Error UpdateSong2(KVS* kvs);

  // The parsed page, built from HTML on first use and kept; owned by the song.
  Error GetDocument(const Document** doc);

  // Parsing keeps about 110 bytes for each tag, run of text and element of
  // the page, so a page of tiny pieces costs many times its size. With a
  // limit above 0, the parse (and so the page tests and the extraction)
  // refuses a page of more pieces than that with an error of kind TooLarge;
  // 0, the default, sets none. Takes effect for a page not yet parsed.
  void LimitParse(size_t maxPieces) { maxParsePieces_ = maxPieces; }

  // Frees the parsed page, which holds many times the page's size, once the
  // caller is done with it; the next use parses HTML again.
  void DropDocument();

  // No error for a valid page (the title marker in its title elements);
  // ErrInvalidHTMLStateDetected otherwise.
  Error HTMLIsValid();

  // *notFound true for a nothing-found page, false with no error for a
  // song-list page (exactly one outline element). Errors: the page is not
  // valid, or has neither outline nor marker (ErrInvalidHTMLStateDetected);
  // more than one outline element ("too many #contents_outline(<count>)").
  Error HTMLIsNotFound(bool* notFound);

  // Replaces Entries with the entries and lyric texts extracted from the page
  // (an empty list for a nothing-found page). On error Entries is unchanged.
  Error RegenerateSongEntriesFromHTML();

  std::optional<std::string> HTML;   // the raw page; none when never fetched
  int64_t Received = 0;              // fetch time, seconds since the Unix epoch
  std::optional<EntryList> Entries;  // none: never extracted; an element may be null

 private:
  friend class Vesk;
  Error updateSong(KVS* kvs);

  int64_t index_;
  Vesk* parent_;
  size_t maxParsePieces_ = 0;
  std::unique_ptr<Document> doc_;
};

}  // namespace vesk

#endif  // VESK_SONG_H_
