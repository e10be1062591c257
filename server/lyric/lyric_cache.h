// A read cache for line picks: keeps the prepared texts of songs once read,
// so that picks stop reading and decoding the archive again and again.
//
// The service opens its archive read-only and holds its lock for the whole
// run, so a song's texts never change under the cache; a pick through the
// cache therefore makes exactly the draws and returns exactly the lines it
// would without it. Songs that yield no text (no record, unreadable, no
// entry with a readable text) are kept as empty entries, which cost only the
// bookkeeping.
//
// Memory: bounded by a budget in heap bytes (SongTexts::Bytes plus a fixed
// bookkeeping cost per entry), split evenly among shards. When an insert
// would pass its shard's share, entries are evicted by CLOCK (a song read
// since the hand last passed it gets another round). A song bigger than a
// shard's share is never kept; it is read afresh each time.
//
// Thread-safety: all members may be called from any number of threads. A
// hit takes only its shard's lock, shared; a miss reads the backing texts
// without any lock held, so two threads missing one song both read it and
// the first to finish keeps its copy.
#ifndef SERVER_LYRIC_LYRIC_CACHE_H_
#define SERVER_LYRIC_LYRIC_CACHE_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "server/lyric/lyric_texts.h"

namespace kelo {

class LyricCache : public LyricTexts {
 public:
  struct Stats {
    uint64_t hits = 0, misses = 0, evictions = 0;
    size_t entries = 0;  // songs held, empty ones included
    size_t bytes = 0;    // heap bytes they occupy, bookkeeping included
    size_t budget = 0;
  };

  // What is thrown out when a shard is full.
  enum class Eviction {
    kClock,   // the first entry not read since the hand last passed it
    kRandom,  // a uniformly drawn entry
  };

  // The bookkeeping cost of one entry: its map node and bucket, and its ring
  // slot with the ring's spare room.
  static const size_t kEntryBytes;

  // `backing` is not owned and must outlive the cache; misses go to its
  // Prepared. `budget` is in bytes; `shards` at least 1.
  LyricCache(LyricTexts* backing, size_t budget, size_t shards = 16,
             Eviction eviction = Eviction::kClock);
  ~LyricCache() override;

  LyricCache(const LyricCache&) = delete;
  LyricCache& operator=(const LyricCache&) = delete;

  // Forwards to the backing texts: the records themselves are not kept.
  void Read(int64_t n, std::vector<LyricText>* texts) override;

  // Song n's prepared texts, from the cache or read through and kept.
  std::shared_ptr<const SongTexts> Prepared(int64_t n) override;
  bool KeepsPrepared() const override { return true; }

  // Song n's prepared texts when the cache holds song n (null for a song held
  // as yielding none), without reading through or counting a hit; *held
  // says whether it does.
  std::shared_ptr<const SongTexts> Peek(int64_t n, bool* held) const;

  // Counts `count` hits that went through Peek.
  void CountHits(uint64_t count);

  // Reads songs first, first+1, ... up to `last` into the cache until one of
  // them finds its shard full (nothing already held is evicted) or *stop is
  // set. Returns the number of songs read.
  int64_t WarmUp(int64_t first, int64_t last, const std::atomic<bool>* stop = nullptr);

  Stats stats() const;

 private:
  struct Shard;

  Shard& shardOf(int64_t n) const;
  // Keeps `texts` of song n unless it is too big or already kept; `evict`
  // false refuses instead of evicting. Returns whether n is now held.
  bool insert(int64_t n, std::shared_ptr<const SongTexts> texts, bool evict);

  LyricTexts* const backing_;
  const size_t budget_;
  const size_t shardBudget_;
  const Eviction eviction_;
  std::vector<std::unique_ptr<Shard>> shards_;
};

}  // namespace kelo

#endif  // SERVER_LYRIC_LYRIC_CACHE_H_
