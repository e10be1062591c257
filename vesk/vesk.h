// The archive handle: one key-value store and the cached local maximum song
// number (the highest song number held locally). "Vesk" is the archive's own
// name; code that holds a handle calls it `df`, a name the design fixes, so
// that `df` anywhere in the tree is this handle.
//
// Thread-safety: every operation may be called from any number of threads at
// once, except Close (once, last) and SetRemoteBase (before sharing). The cache
// is read, filled and replaced atomically: a reader sees no value or a whole one.
#ifndef VESK_VESK_H_
#define VESK_VESK_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "vesk/error.h"
#include "vesk/kvs.h"
#include "vesk/remote.h"
#include "vesk/scan_memo.h"
#include "vesk/song.h"

namespace vesk {

class Vesk {
 public:
  // A handle over `db` with no local maximum cached. The handle owns `db`.
  explicit Vesk(std::unique_ptr<KVS> db);
  ~Vesk();

  Vesk(const Vesk&) = delete;
  Vesk& operator=(const Vesk&) = delete;

  // Closes the store and returns what its Close returns.
  Error Close();

  KVS* db() const { return db_.get(); }

  // The local maximum song number. Answers from the cache when it is set.
  // Otherwise reads the record "local-max-id": an absent record gives 0 and
  // ErrKVSKeyNotFound, an empty record 0 and no error, an undecodable one 0
  // and the decoding error; in those cases the cache stays empty. A decoded
  // value fills the cache and is returned.
  Error GetLocalMaxId(int64_t* id);

  // Reads song `n`. No record, or an empty one: *song is null and the error is
  // ErrSongIdNotFound. Another store error: *song is null and that error. A
  // record that does not decode: *song holds what was decoded, with its
  // back-links set, and the decoding error is returned. The caller owns *song.
  // With SongRead::WithoutPage the song's HTML stays none; everything else,
  // errors included, is as with the page.
  Error GetSong(int64_t n, std::unique_ptr<Song>* song, SongRead read = SongRead::WithPage);

  // GetSong(n, song, SongRead::WithoutPage), with the same result and errors,
  // and with each entry's lyric attached where that entry's GetLyric would
  // give one without an error; entries whose GetLyric would fail get none.
  // Nothing is attached to a song that reads with an error. A song's lyric
  // records sort right behind its record, so a store that reads in key order
  // gives them all in one pass, which costs about one read where GetSong and
  // a GetLyric per entry cost one each; other stores are read record by
  // record. A store that fails part way leaves *song null with its error.
  Error GetSongWithLyrics(int64_t n, std::unique_ptr<Song>* song);

  // The lyric record of the entry at position `p` of song `n`, read and
  // decoded as that entry's GetLyric does it, with the same errors (the
  // lyric returned with a decoding error holds what was decoded), but
  // without reading the song record; the lyric links to no entry.
  Error GetEntryLyric(int64_t n, int64_t p, std::shared_ptr<SongLyric>* lyric);

  // The remote site's base address (scheme, host and directory, ending in
  // "/") that GetSongFromRemote appends "songlist.php?key=no%3A<n>" to.
  void SetRemoteBase(std::string base) { remoteBase_ = std::move(base); }

  // The address GetSongFromRemote requests for song `n`.
  std::string SongUrl(int64_t n) const;

  // Fetches the page of song `n` with one GET. Any status code is accepted;
  // the body, as UTF-8 (PageAsUTF8 with the answer's Content-Type), becomes
  // the song's HTML and the time the head arrived its Received. A failed
  // request or body read: *song is null and the error. Sets no time-out and
  // no size cap: the call waits as long as the site keeps the connection open.
  Error GetSongFromRemote(int64_t n, std::unique_ptr<Song>* song);

  // The same within `options` (time-outs, size cap, User-Agent, a stop
  // request); `reply` (may be null) gets the status and any Retry-After; a
  // failed request's kind says whether to try again (HttpGet in
  // vesk/remote.h).
  Error GetSongFromRemote(int64_t n, const RemoteOptions& options, std::unique_ptr<Song>* song,
                          RemoteReply* reply);

  // The same through `client`, whose connection the next call may reuse.
  Error GetSongFromRemote(int64_t n, HttpClient& client, const RemoteOptions& options,
                          std::unique_ptr<Song>* song, RemoteReply* reply);

  // Scans the stored songs from 1 upward for the highest number holding a
  // song-list page, writes it under "local-max-id" and then caches it. On any
  // error neither the record nor the cache changes. A stored song that stops
  // the scan (its record does not decode, its page has two outline elements
  // or cannot be parsed) is named in the error: "song 3: ...".
  Error UpdateLocalMaxId();

  // UpdateLocalMaxId with the same result and errors, but a stored song
  // record whose bytes are those a former call of this one saw is taken as
  // it found it then, without decoding or parsing it again; what it finds
  // is kept under "local-max-id-memo" for the next call (kept after the
  // maximum is written; a failure to keep it is not an error, the next call
  // then examines every record). `parsed` (may be null) gets the number of
  // records it decoded and parsed.
  // `known` (may be null) adds verdicts a caller has for records it stored
  // itself, taken like those of the kept memo: the caller that has just
  // classified and stored pages need not have them parsed again.
  Error UpdateLocalMaxIdRemembering(int64_t* parsed = nullptr, const ScanMemo* known = nullptr);

 private:
  // The scan. With `seen` and `known` (each may be null) a record either
  // holds under unchanged bytes is not examined again; `found` (may be null)
  // gets a verdict for every record examined or taken from them. *parsed
  // counts the records decoded and parsed.
  Error findLocalMaxId(int64_t* id, const ScanMemo* seen, const ScanMemo* known, ScanMemo* found,
                       int64_t* parsed);
  Error writeLocalMaxId(int64_t id);

  // The song of the stored `record` of song `n`, as GetSong gives it.
  Error songFromRecord(int64_t n, std::string_view record, std::unique_ptr<Song>* song,
                       SongRead read);

  const std::unique_ptr<KVS> db_;
  // Null until first read or computed; then replaced whole, never reset.
  std::atomic<std::shared_ptr<const int64_t>> localMaxId_;
  std::string remoteBase_;
};

}  // namespace vesk

#endif  // VESK_VESK_H_
