#include "server/lyric/lyric_cache.h"

#include <algorithm>
#include <mutex>
#include <utility>

namespace kelo {

struct LyricCache::Shard {
  struct Entry {
    std::shared_ptr<const SongTexts> texts;  // null: the song yields no text
    size_t bytes = 0;                        // texts' bytes plus kEntryBytes
    size_t ring = 0;                         // position in `ring`
    // Set by hits under the shared lock, cleared by the hand under the
    // exclusive one.
    mutable std::atomic<bool> referenced{false};
  };

  mutable std::shared_mutex mu;
  std::unordered_map<int64_t, Entry> entries;
  std::vector<int64_t> ring;  // the songs held, in no particular order
  size_t hand = 0;
  size_t bytes = 0;
  uint64_t draws = 0x9E3779B97F4A7C15;  // state of the random eviction
  std::atomic<uint64_t> hits{0}, misses{0}, evictions{0};

  // Removes the entry at ring position `pos`.
  void evictAt(size_t pos) {
    auto it = entries.find(ring[pos]);
    bytes -= it->second.bytes;
    entries.erase(it);
    ring[pos] = ring.back();
    ring.pop_back();
    if (pos < ring.size()) entries.find(ring[pos])->second.ring = pos;
    evictions.fetch_add(1, std::memory_order_relaxed);
  }

  size_t clockVictim() {
    for (;;) {
      if (hand >= ring.size()) hand = 0;
      const Entry& e = entries.find(ring[hand])->second;
      if (!e.referenced.load(std::memory_order_relaxed)) return hand;
      e.referenced.store(false, std::memory_order_relaxed);
      ++hand;
    }
  }

  size_t randomVictim() {
    // splitmix64: cheap, and good enough to spread victims evenly.
    uint64_t z = (draws += 0x9E3779B97F4A7C15);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EB;
    return static_cast<size_t>((z ^ (z >> 31)) % ring.size());
  }
};

const size_t LyricCache::kEntryBytes =
    HeapBytes(sizeof(void*) + sizeof(std::pair<const int64_t, LyricCache::Shard::Entry>)) +
    sizeof(void*) + 2 * sizeof(int64_t);

LyricCache::LyricCache(LyricTexts* backing, size_t budget, size_t shards, Eviction eviction)
    : backing_(backing),
      budget_(budget),
      shardBudget_(budget / std::max<size_t>(shards, 1)),
      eviction_(eviction) {
  shards_.resize(std::max<size_t>(shards, 1));
  for (auto& shard : shards_) shard = std::make_unique<Shard>();
}

LyricCache::~LyricCache() = default;

LyricCache::Shard& LyricCache::shardOf(int64_t n) const {
  // Neighbouring numbers land in different shards.
  const uint64_t h = static_cast<uint64_t>(n) * 0x9E3779B97F4A7C15;
  return *shards_[(h >> 32) % shards_.size()];
}

void LyricCache::Read(int64_t n, std::vector<LyricText>* texts) { backing_->Read(n, texts); }

std::shared_ptr<const SongTexts> LyricCache::Prepared(int64_t n) {
  Shard& shard = shardOf(n);
  bool held = false;
  if (std::shared_ptr<const SongTexts> kept = Peek(n, &held); held) {
    shard.hits.fetch_add(1, std::memory_order_relaxed);
    return kept;
  }
  shard.misses.fetch_add(1, std::memory_order_relaxed);
  std::shared_ptr<const SongTexts> texts = backing_->Prepared(n);
  insert(n, texts, /*evict=*/true);
  return texts;
}

std::shared_ptr<const SongTexts> LyricCache::Peek(int64_t n, bool* held) const {
  Shard& shard = shardOf(n);
  std::shared_lock lock(shard.mu);
  auto it = shard.entries.find(n);
  *held = it != shard.entries.end();
  if (!*held) return nullptr;
  const Shard::Entry& e = it->second;
  // Written only when it changes, so hot entries stay shared in caches.
  if (!e.referenced.load(std::memory_order_relaxed)) {
    e.referenced.store(true, std::memory_order_relaxed);
  }
  return e.texts;
}

void LyricCache::CountHits(uint64_t count) {
  shards_.front()->hits.fetch_add(count, std::memory_order_relaxed);
}

bool LyricCache::insert(int64_t n, std::shared_ptr<const SongTexts> texts, bool evict) {
  const size_t bytes = kEntryBytes + (texts != nullptr ? texts->Bytes : 0);
  if (bytes > shardBudget_) return false;
  Shard& shard = shardOf(n);
  std::unique_lock lock(shard.mu);
  // Another thread missed the same song and kept its copy first; the copies
  // are equal, so either serves.
  if (shard.entries.count(n) != 0) return true;
  if (shard.bytes + bytes > shardBudget_ && !evict) return false;
  while (shard.bytes + bytes > shardBudget_) {
    shard.evictAt(eviction_ == Eviction::kClock ? shard.clockVictim() : shard.randomVictim());
  }
  auto [it, added] = shard.entries.try_emplace(n);
  it->second.texts = std::move(texts);
  it->second.bytes = bytes;
  it->second.ring = shard.ring.size();
  shard.ring.push_back(n);
  shard.bytes += bytes;
  return true;
}

int64_t LyricCache::WarmUp(int64_t first, int64_t last, const std::atomic<bool>* stop) {
  int64_t read = 0;
  for (int64_t n = first; n <= last; ++n) {
    if (stop != nullptr && stop->load(std::memory_order_relaxed)) break;
    Shard& shard = shardOf(n);
    {
      std::shared_lock lock(shard.mu);
      if (shard.entries.count(n) != 0) continue;
    }
    ++read;
    std::shared_ptr<const SongTexts> texts = backing_->Prepared(n);
    // A song too big for any shard is skipped; a full shard ends the warm-up.
    if (kEntryBytes + (texts != nullptr ? texts->Bytes : 0) > shardBudget_) continue;
    if (!insert(n, std::move(texts), /*evict=*/false)) break;
  }
  return read;
}

LyricCache::Stats LyricCache::stats() const {
  Stats s;
  s.budget = budget_;
  for (const auto& shard : shards_) {
    s.hits += shard->hits.load(std::memory_order_relaxed);
    s.misses += shard->misses.load(std::memory_order_relaxed);
    s.evictions += shard->evictions.load(std::memory_order_relaxed);
    std::shared_lock lock(shard->mu);
    s.entries += shard->entries.size();
    s.bytes += shard->bytes;
  }
  return s;
}

}  // namespace kelo
