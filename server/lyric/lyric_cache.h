// A read cache for line picks: keeps the prepared texts of songs once read,
// so that picks stop reading and decoding the archive again and again.
//
// The service opens its archive read-only and holds its lock for the whole
// run, so a song's texts never change under the cache; a pick through the
// cache therefore makes exactly the draws and returns exactly the lines it
// would without it. Songs that yield no text (no record, unreadable, no
// entry with a readable text) are kept as empty entries, which cost only
// their slot.
//
// Layout: song numbers are dense from 1 to the archive's maximum, so songs
// are kept in a flat table indexed by number, one slot each; a hit is one
// atomic load of its slot. Numbers outside the table (negative ones, and
// those above its size) are read through every time.
//
// Memory: bounded by a budget in heap bytes: the table's own bytes, taken up
// front, plus each kept song's SongTexts::Bytes. When an insert would pass
// the budget, songs are evicted by a CLOCK that weighs sizes: of the next
// few songs under the hand, one read since the hand last passed it gets
// another round, and the largest of the rest goes, but only for a song no
// larger than itself; a song larger than all of them is read through and
// not kept. Picks draw numbers uniformly, so holding smaller songs holds
// more of them and hits more often. A song bigger than a sixteenth of the
// budget is never kept, so that one song cannot empty the cache; it is read
// afresh each time.
//
// Outlines: each song a miss reads leaves its outline (SongOutline), within
// the budget like the rest and taking at most an eighth of it; a later miss
// of that song, evicted or never kept, that would not keep it either draws
// from the outline and reads only the lyric record it drew. A cache that
// comes to hold every song drops them.
//
// Whole: once every song number has a slot and every slot is held, nothing
// can be kept or evicted again. The cache then hands out its songs without a
// share of their own: a hit writes nothing, where a share wrote the slot (its
// lock) and the song (its count) on every pick, lines that the composing
// threads then pass between them. It also lays out every song's counts in one
// table apart from the songs, which Pick hands out with them (PickedSong).
// What it hands out from then on lives as long as the cache or KeepAlive(),
// whichever is longer.
//
// Thread-safety: all members may be called from any number of threads. A
// hit takes no lock; inserts and evictions take one mutex; a miss reads the
// backing texts without any lock held, so two threads missing one song both
// read it and the first to finish keeps its copy.
#ifndef SERVER_LYRIC_LYRIC_CACHE_H_
#define SERVER_LYRIC_LYRIC_CACHE_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "server/lyric/lyric_texts.h"
#include "server/lyric/song_outline.h"

namespace kelo {

class LyricCache : public LyricTexts {
 public:
  struct Stats {
    uint64_t hits = 0, misses = 0, evictions = 0;
    uint64_t outlineReads = 0;  // misses that read one text from an outline
    size_t outlines = 0;        // outlines held
    size_t entries = 0;         // songs held, empty ones included
    size_t bytes = 0;           // heap bytes they occupy, the table included
    size_t budget = 0;
  };

  // The bookkeeping cost of one song number in the table: its slot and its
  // CLOCK bit.
  static const size_t kSlotBytes;

  // `backing` is not owned and must outlive the cache; misses go to its
  // Prepared and warm-ups to its Scan. `budget` is in bytes. Songs 0 to
  // `songs` - 1 get a slot, as many of them as half the budget holds.
  LyricCache(LyricTexts* backing, size_t budget, int64_t songs);
  ~LyricCache() override;

  LyricCache(const LyricCache&) = delete;
  LyricCache& operator=(const LyricCache&) = delete;

  // Forwards to the backing texts: the records themselves are not kept.
  void Read(int64_t n, std::vector<LyricText>* texts) override;

  // Song n's prepared texts, from the cache or read through and kept (read
  // whole where the cache holds only its outline).
  std::shared_ptr<const SongTexts> Prepared(int64_t n) override;
  // The same, with the counts from the table once the cache is whole.
  PickedSong Pick(int64_t n) override;
  bool KeepsPrepared() const override { return true; }
  // Null until the cache is whole; then it keeps every song held alive.
  std::shared_ptr<const void> KeepAlive() const override;

  // What Pick gives for song n when the cache holds song n (no texts for a
  // song held as yielding none), without reading through or counting a hit;
  // *held says whether it does.
  PickedSong Peek(int64_t n, bool* held) const;

  // Counts `count` hits that went through Peek.
  void CountHits(uint64_t count);

  // Fills the cache with songs `first` to `last` through one Scan of the
  // backing texts, until the budget is full (nothing held is evicted) or
  // *stop is set, or `room` (when given, asked before each song) says false,
  // as it does where the cache shares its budget with another that is still
  // held. Once a scan has covered the whole range, the numbers it did not
  // visit are held as yielding none. Returns the number of songs the scan
  // visited.
  int64_t WarmUp(int64_t first, int64_t last, const std::atomic<bool>* stop = nullptr,
                 const std::function<bool()>& room = {});

  Stats stats() const;

 private:
  struct Slot;

  bool inTable(int64_t n) const { return n >= 0 && static_cast<uint64_t>(n) < slotCount_; }
  // Keeps `texts` of song n (in the table) unless it is too big or already
  // kept; `evict` false refuses instead of evicting. Returns whether n is
  // now held.
  bool insert(int64_t n, std::shared_ptr<const SongTexts> texts, bool evict) EXCLUDES(mu_);
  // Evicts until `bytes` more fit the budget; false when they cannot.
  // Without `anySize` only for a song of `bytes`: a song smaller than that
  // is not evicted for it.
  bool evictFor(size_t bytes, bool anySize = false) REQUIRES(mu_);
  // Whether a song of `bytes` fits the budget, evicting for it if need be.
  bool makeRoom(size_t bytes) EXCLUDES(mu_);
  // Keeps the outline of song n (in the table) while outlines take no more
  // than an eighth of the budget.
  void keepOutline(int64_t n, std::shared_ptr<const SongOutline> outline) EXCLUDES(mu_);
  // Turns the cache whole if every song number's slot is held.
  void becomeWholeIfFull() REQUIRES(mu_);

  LyricTexts* const backing_;
  const size_t budget_;
  const size_t maxSongBytes_;
  const size_t slotCount_;
  const bool slotForEveryNumber_;
  const std::unique_ptr<Slot[]> slots_;

  // Every slot's songs, by number, once the cache is whole: shared with the
  // holders of KeepAlive(), and never changed again. A pick reads `songs`
  // and `firstCount` side by side, then one of `lineCounts`; `owners` is
  // only ever released.
  struct Whole {
    std::vector<std::shared_ptr<const SongTexts>> owners;
    std::vector<const SongTexts*> songs;  // null: the song yields none
    // Song n's texts' line counts are lineCounts[firstCount[n]] up to
    // lineCounts[firstCount[n + 1]], one per text.
    std::vector<uint64_t> firstCount;
    std::vector<uint32_t> lineCounts;
  };
  // What Whole takes for `songs` numbers with `texts` texts among them.
  static size_t wholeBytes(size_t songs, size_t texts);
  std::shared_ptr<const Whole> wholeOwner_;  // set once, under mu_, before whole_
  std::atomic<const Whole*> whole_{nullptr};

  // One outline slot per number, made when the first outline is kept and
  // published once; the slots are written under mu_ and read without it.
  using OutlineSlot = std::atomic<std::shared_ptr<const SongOutline>>;
  std::unique_ptr<OutlineSlot[]> outlineTable_;  // set once, under mu_, before outlines_
  std::atomic<OutlineSlot*> outlines_{nullptr};

  base::Mutex mu_;  // serialises inserts and evictions
  size_t hand_ GUARDED_BY(mu_) = 0;
  size_t outlineBytes_ GUARDED_BY(mu_) = 0;
  std::atomic<size_t> outlineCount_{0};
  std::atomic<uint64_t> outlineReads_{0};
  // Written under mu_, read without it.
  std::atomic<size_t> bytes_{0}, entries_{0};
  std::atomic<uint64_t> misses_{0}, evictions_{0};
  // Hits come from every composing thread; counting them apart keeps those
  // threads from fighting over one counter.
  struct alignas(64) HitCount {
    std::atomic<uint64_t> value{0};
  };
  HitCount hits_[8];
};

}  // namespace kelo

#endif  // SERVER_LYRIC_LYRIC_CACHE_H_
