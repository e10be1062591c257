// Which cached lines hold a theme: an index over the lines of the songs that
// the read cache holds, built once from the cache's blocks after its warm-up
// scan, and the lookups that themed lyrics draw from.
//
// Lines are numbered in one dense sequence: song by song in ascending song
// number, each song's texts in their order, each text's lines in order (the
// order of SongTexts). A theme's lines are a sorted list of those numbers,
// so which lines a theme names, and in what order, depends only on the songs
// indexed, never on the build or the machine.
//
// Exactness: for every character that a line's folded form (theme_text.h)
// holds, U+0020 aside, the line's number is in that character's posting
// list. A one-character theme's lines are exactly its posting list.
//
// Pairs: two characters side by side in a folded line, U+0020 on neither
// side. Every pair a line holds sets one bit, chosen by the pair's hash, of
// the line's 24-bit signature. The densest pairs (those that a sample of
// every 16th song shows in at least 1/512 of its lines, up to 256 of them)
// also get posting lists of their own, exactly as characters do: those in
// 1/64 of the lines or more always, the others densest first for as long as
// the index stays within a quarter of the cache's bytes. A two-character
// theme that is such a pair is answered by its list at once.
//
// A longer theme's lines lie among the lines in the postings of all its
// characters and listed pairs, so among those of the rarest one, and their
// signatures hold the bits of all its pairs. Each line in that rarest
// posting, in the postings of the others that are not much longer (walking
// a long list costs more than the checks it saves), and whose signature
// holds those bits, is folded again and searched, and only those that hold
// the theme are kept. The result equals a scan of every indexed line. The
// candidates are checked in batches, each batch's song tables, line ends
// and lines asked for ahead, since each of them is a miss in a large cache.
// Long lists are checked in runs of their lines on up to three helper
// threads, shared by the whole process, while they are free.
//
// Posting lists: blocks of 128 numbers, the first of each block kept whole
// in a skip entry (its number and the block's bit offset; half a bit a
// number, which leaves the dense pairs room), the other 127 as Rice
// codes of the gap to their predecessor less one: the quotient by 2^k in
// unary (that many 0 bits, then a 1), then the remainder's k low bits, bits
// taken from the least significant end of 64-bit words. k is chosen per
// list from its mean gap (the largest with 2^k <= mean), so a character held
// by a tenth of the lines costs under five bits a line. The i-th number is
// one skip entry and at most 127 codes away. While the index is built the
// gaps are kept as LEB128 varints, and coded once each list's mean is known.
//
// Songs the cache does not hold when the index is built (a cache whose
// budget is smaller than the archive) are left out: themed lyrics never draw
// from them. Songs too big for the cache are thus left out too.
//
// Memory: the posting lists, their skips, three bytes of signature a line,
// a table of the indexed songs and,
// where the cache is not whole, a share of each indexed song's block, which
// keeps a song the cache later evicts alive for the index.
//
// Thread-safety: immutable once built, except the bounded cache of recent
// themes, which takes a mutex; all members may be called from any number of
// threads.
#ifndef SERVER_LYRIC_THEME_INDEX_H_
#define SERVER_LYRIC_THEME_INDEX_H_

#include <cstddef>
#include <cstdint>
#include <limits>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "server/lyric/lyric_cache.h"
#include "server/lyric/song_texts.h"

namespace kelo {

class ThemeIndex;

// The lines that hold one theme, as ascending line numbers; a value that
// keeps what it refers to alive, cheap to copy.
class ThemeLines {
 public:
  ThemeLines() = default;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // The i-th line number, i < size().
  uint32_t operator[](size_t i) const;
  // The position of the first line number >= `line`, or size().
  size_t LowerBound(uint32_t line) const;

 private:
  friend class ThemeIndex;
  struct Coded;

  // The numbers as they are, when there are few; otherwise Rice-coded as a
  // posting list is: a posting list of the index's (one character or a
  // dense pair), or a list of their own (a longer theme's, among the recent themes).
  std::shared_ptr<const std::vector<uint32_t>> plain_;
  const uint64_t* words_ = nullptr;
  const void* skips_ = nullptr;  // ThemeIndex::Skip[]
  uint64_t bit_ = 0;
  uint32_t k_ = 0;
  std::shared_ptr<const Coded> coded_;  // what words_ and skips_ point into, if not the index
  size_t size_ = 0;
};

// Where line number `n` lies: line `line` of candidate `text` of `song`,
// whose lines are numbered from `textFirst`.
struct ThemeLine {
  const SongTexts* song = nullptr;
  uint32_t text = 0;
  uint32_t line = 0;
  uint32_t textFirst = 0;
};

class ThemeIndex {
 public:
  struct Stats {
    size_t bytes = 0;  // heap bytes of the index, songs' blocks not counted
    size_t lines = 0;
    size_t songs = 0;
    size_t characters = 0;  // posting lists of characters
    size_t postings = 0;
    size_t pairs = 0;  // pairs with a list of their own
    size_t pairPostings = 0;
    size_t recentThemes = 0;
  };

  // Indexes the lines of songs 0 to `last` that `cache` holds now, on
  // `threads` threads (the index is the same for any number). `cache` must
  // outlive the index.
  static std::unique_ptr<ThemeIndex> Build(const LyricCache& cache, int64_t last,
                                           size_t threads = 1);

  ~ThemeIndex();
  ThemeIndex(const ThemeIndex&) = delete;
  ThemeIndex& operator=(const ThemeIndex&) = delete;

  // The lines that hold the folded theme `folded` (non-empty, as ParseTheme
  // gives it). One character, or two that make a dense pair: its posting
  // list, at once. Longer: from the
  // recent themes, or computed and kept there (the last kRecentThemes
  // themes, up to kRecentBytes in all; a result of kPlainLines lines or more
  // is kept Rice-coded, as a posting list is, in at most about three bits a
  // line of the index, and one larger than the bound is not kept).
  ThemeLines Find(std::string_view folded) const;

  // Find without computing: true and *lines set when the theme is one
  // character, a dense pair or among the recent themes; false otherwise.
  bool FindKnown(std::string_view folded, ThemeLines* lines) const;

  // The same by folding and searching every indexed line: the reference
  // Find is tested against, and slow.
  std::vector<uint32_t> Scan(std::string_view folded) const;

  // Where line number `n` (< Stats().lines) lies.
  ThemeLine Locate(uint32_t n) const;

  // What keeps the blocks that Locate names alive, for as long as it is held.
  std::shared_ptr<const void> KeepAlive() const { return keepAlive_; }

  Stats stats() const;

  // A longer theme's candidates are checked in runs of about this many lines
  // of its rarest character, on helper threads while there are free ones.
  static constexpr uint32_t kRunLines = 1 << 15;
  // Runs of `lines` instead, so that small indexes take the helpers too.
  void SetRunLinesForTesting(uint32_t lines) { runLines_ = lines; }
  // A bound of `bytes` on the recent themes instead of kRecentBytes.
  void SetRecentBytesForTesting(size_t bytes) { recentBytesBound_ = bytes; }
  // A longer theme's lines are kept as they are, each line read at once,
  // below this many, and coded from it on (a line then costs up to 127 codes
  // to read), so that few results but the largest are coded.
  static constexpr size_t kPlainLines = size_t{1} << 16;
  // Coded from `lines` on instead.
  void SetPlainLinesForTesting(size_t lines) { plainLines_ = lines; }

  static constexpr size_t kRecentThemes = 256;
  static constexpr size_t kRecentBytes = size_t{64} << 20;

 private:
  friend class ThemeLines;
  struct Skip {
    uint32_t first;   // the block's first line number
    uint32_t offset;  // its codes' offset in bits from the posting's first bit
  };
  class Cursor;
  ThemeIndex() = default;

  static constexpr uint32_t kNoPosting = std::numeric_limits<uint32_t>::max();
  // The list postings_[list] as lines; empty for kNoPosting.
  ThemeLines posting(uint32_t list) const;
  std::vector<uint32_t> intersectAndVerify(std::string_view folded) const;
  // `found` in the form the recent themes keep; *bytes set to its heap bytes.
  ThemeLines keep(std::vector<uint32_t> found, size_t* bytes) const;
  // Appends to *out the lines in [from, to) that are in every posting list
  // of `lists` (the first the shortest), whose signatures hold every bit of
  // `mask`, and that hold `folded`.
  void verifyRange(std::string_view folded, const std::vector<uint32_t>& lists, uint32_t mask,
                   uint32_t from, uint32_t to, std::vector<uint32_t>* out) const;
  // Appends to *out those of the `count` (<= kBatch) ascending line numbers
  // `candidates` that hold `folded`; *song is an index into songs_ at or
  // below the first one's song, moved up to the last one's.
  static constexpr size_t kBatch = 32;
  void keepHolding(std::string_view folded, const uint32_t* candidates, size_t count, size_t* song,
                   std::string* scratch, std::vector<uint32_t>* out) const;

  // Indexed songs in ascending number: their blocks and first line numbers
  // (songFirst has one more entry, the number of lines).
  std::vector<const SongTexts*> songs_;
  std::vector<uint32_t> songFirst_;
  std::shared_ptr<const void> keepAlive_;
  size_t ownerBytes_ = 0;

  std::vector<uint64_t> words_;  // every list's codes, back to back, then two zero words
  std::vector<Skip> skips_;
  std::unordered_map<char32_t, uint32_t> postingOf_;  // index into postings_
  // The pairs with lists (pairKey in theme_index.cc) to them.
  std::unordered_map<uint64_t, uint32_t> pairOf_;
  std::vector<uint8_t> sigs_;  // each line's signature of its other pairs
  struct PostingData {
    uint64_t bit;    // first bit in words_
    uint32_t skips;  // first skip in skips_
    uint32_t count;
    uint32_t k;  // the Rice parameter
  };
  std::vector<PostingData> postings_;
  size_t postingCount_ = 0;
  size_t pairPostingCount_ = 0;
  uint32_t runLines_ = kRunLines;
  size_t recentBytesBound_ = kRecentBytes;
  size_t plainLines_ = kPlainLines;

  mutable base::Mutex mu_;  // guards the recent themes
  struct RecentTheme {
    std::string folded;
    ThemeLines lines;
    size_t bytes;
  };
  using Recent = std::list<RecentTheme>;
  mutable Recent recent_ GUARDED_BY(mu_);  // most recent first
  mutable std::unordered_map<std::string_view, Recent::iterator> recentOf_ GUARDED_BY(mu_);
  mutable size_t recentBytes_ GUARDED_BY(mu_) = 0;
};

}  // namespace kelo

#endif  // SERVER_LYRIC_THEME_INDEX_H_
