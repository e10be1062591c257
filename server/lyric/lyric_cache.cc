#include "server/lyric/lyric_cache.h"

#include <algorithm>
#include <utility>

namespace kelo {
namespace {

// What a slot holds for a song that yields no text: a pointer that is never
// followed, owned by nobody.
const char kNoTextsTag = 0;
const SongTexts* const kNoTexts = reinterpret_cast<const SongTexts*>(&kNoTextsTag);

std::shared_ptr<const SongTexts> noTexts() { return {std::shared_ptr<void>(), kNoTexts}; }

// Each thread counts its hits in a counter of its own, or one it shares with
// few others.
size_t hitStripe() {
  static std::atomic<size_t> next{0};
  thread_local const size_t stripe = next.fetch_add(1, std::memory_order_relaxed);
  return stripe;
}

}  // namespace

struct LyricCache::Slot {
  std::atomic<std::shared_ptr<const SongTexts>> texts;  // null: not held
  // Set by hits, cleared by the hand as it passes.
  mutable std::atomic<bool> referenced{false};
};

const size_t LyricCache::kSlotBytes = sizeof(LyricCache::Slot);

LyricCache::LyricCache(LyricTexts* backing, size_t budget, int64_t songs)
    : backing_(backing),
      budget_(budget),
      maxSongBytes_(budget / 16),
      slotCount_(
          std::min<size_t>(songs > 0 ? static_cast<size_t>(songs) : 0, budget / 2 / kSlotBytes)),
      slotForEveryNumber_(songs > 0 && slotCount_ == static_cast<size_t>(songs)),
      slots_(new Slot[slotCount_]) {
  bytes_.store(slotCount_ * kSlotBytes, std::memory_order_relaxed);
}

LyricCache::~LyricCache() = default;

void LyricCache::Read(int64_t n, std::vector<LyricText>* texts) { backing_->Read(n, texts); }

std::shared_ptr<const SongTexts> LyricCache::Prepared(int64_t n) {
  PickedSong pick = Pick(n);
  // An outline holds no text; whole texts are read afresh.
  if (pick.Texts() == nullptr && pick.Yields()) return backing_->Prepared(n);
  return std::move(pick).TakeTexts();
}

PickedSong LyricCache::Pick(int64_t n) {
  bool held = false;
  if (PickedSong kept = Peek(n, &held); held) {
    CountHits(1);
    return kept;
  }
  misses_.fetch_add(1, std::memory_order_relaxed);
  if (!inTable(n)) return PickedSong(backing_->Prepared(n));
  const auto i = static_cast<size_t>(n);
  if (OutlineSlot* table = outlines_.load(std::memory_order_acquire); table != nullptr) {
    std::shared_ptr<const SongOutline> outline = table[i].load(std::memory_order_acquire);
    // Read whole only where it will be kept.
    if (outline != nullptr && !makeRoom(outline->SongBytes())) {
      outlineReads_.fetch_add(1, std::memory_order_relaxed);
      return PickedSong(std::move(outline));
    }
  }
  std::shared_ptr<const SongOutline> outline;
  std::shared_ptr<const SongTexts> texts = backing_->PreparedWithOutline(n, &outline);
  insert(n, texts, /*evict=*/true);
  if (outline != nullptr) keepOutline(n, std::move(outline));
  return PickedSong(std::move(texts));
}

bool LyricCache::makeRoom(size_t bytes) {
  if (bytes > maxSongBytes_) return false;
  base::MutexLock lock(&mu_);
  return bytes_.load(std::memory_order_relaxed) + bytes <= budget_ || evictFor(bytes);
}

void LyricCache::keepOutline(int64_t n, std::shared_ptr<const SongOutline> outline) {
  base::MutexLock lock(&mu_);
  // A song kept needs its outline once it is evicted; the outlines of a
  // cache that comes to hold every song go when it does.
  if (whole_.load(std::memory_order_relaxed) != nullptr) return;
  if (outlineTable_ == nullptr) {
    // The slots cost as much as the table's own, so a cache with slots for
    // many more songs than it can hold keeps no outlines.
    const size_t tableBytes = slotCount_ * sizeof(OutlineSlot);
    if (tableBytes > budget_ / 16) return;
    if (bytes_.load(std::memory_order_relaxed) + tableBytes > budget_ &&
        !evictFor(tableBytes, /*anySize=*/true)) {
      return;
    }
    outlineTable_.reset(new OutlineSlot[slotCount_]);
    bytes_.fetch_add(tableBytes, std::memory_order_relaxed);
    outlines_.store(outlineTable_.get(), std::memory_order_release);
  }
  OutlineSlot& slot = outlineTable_[static_cast<size_t>(n)];
  const size_t bytes = outline->Bytes();
  if (slot.load(std::memory_order_relaxed) != nullptr || outlineBytes_ + bytes > budget_ / 8) {
    return;
  }
  if (bytes_.load(std::memory_order_relaxed) + bytes > budget_ && !evictFor(bytes)) return;
  slot.store(std::move(outline), std::memory_order_release);
  outlineBytes_ += bytes;
  bytes_.fetch_add(bytes, std::memory_order_relaxed);
  outlineCount_.fetch_add(1, std::memory_order_relaxed);
}

PickedSong LyricCache::Peek(int64_t n, bool* held) const {
  *held = false;
  if (!inTable(n)) return {};
  const auto i = static_cast<size_t>(n);
  if (const Whole* whole = whole_.load(std::memory_order_acquire); whole != nullptr) {
    *held = true;
    const SongTexts* texts = whole->songs[i];
    if (texts == nullptr) return {};
    const uint64_t first = whole->firstCount[i];
    return PickedSong(std::shared_ptr<const SongTexts>(std::shared_ptr<const void>(), texts),
                      whole->lineCounts.data() + first, whole->firstCount[i + 1] - first);
  }
  const Slot& slot = slots_[i];
  std::shared_ptr<const SongTexts> texts = slot.texts.load(std::memory_order_acquire);
  if (texts == nullptr) return {};
  *held = true;
  // Written only when it changes, so hot slots stay shared in caches.
  if (!slot.referenced.load(std::memory_order_relaxed)) {
    slot.referenced.store(true, std::memory_order_relaxed);
  }
  if (texts.get() == kNoTexts) return {};
  return PickedSong(std::move(texts));
}

std::shared_ptr<const void> LyricCache::KeepAlive() const {
  // wholeOwner_ is written before whole_ and never again.
  if (whole_.load(std::memory_order_acquire) == nullptr) return nullptr;
  return wholeOwner_;
}

void LyricCache::CountHits(uint64_t count) {
  hits_[hitStripe() % std::size(hits_)].value.fetch_add(count, std::memory_order_relaxed);
}

bool LyricCache::insert(int64_t n, std::shared_ptr<const SongTexts> texts, bool evict) {
  const size_t bytes = texts != nullptr ? texts->Bytes() : 0;
  if (bytes > maxSongBytes_) return false;
  Slot& slot = slots_[static_cast<size_t>(n)];
  base::MutexLock lock(&mu_);
  // Another thread missed the same song and kept its copy first; the copies
  // are equal, so either serves.
  if (slot.texts.load(std::memory_order_relaxed) != nullptr) return true;
  if (bytes_.load(std::memory_order_relaxed) + bytes > budget_) {
    if (!evict || !evictFor(bytes)) return false;
  }
  slot.texts.store(texts != nullptr ? std::move(texts) : noTexts(), std::memory_order_release);
  bytes_.fetch_add(bytes, std::memory_order_relaxed);
  entries_.fetch_add(1, std::memory_order_relaxed);
  becomeWholeIfFull();
  return true;
}

size_t LyricCache::wholeBytes(size_t songs, size_t texts) {
  return songs * (sizeof(std::shared_ptr<const SongTexts>) + sizeof(const SongTexts*) +
                  sizeof(uint64_t)) +
         sizeof(uint64_t) + texts * sizeof(uint32_t);
}

void LyricCache::becomeWholeIfFull() {
  if (!slotForEveryNumber_ || entries_.load(std::memory_order_relaxed) != slotCount_) return;
  // Every song is held: no miss reads from an outline any more. Their slots
  // stay, as a miss may be reading them.
  if (outlineTable_ != nullptr) {
    for (size_t n = 0; n < slotCount_; ++n) {
      if (std::shared_ptr<const SongOutline> outline =
              outlineTable_[n].load(std::memory_order_relaxed)) {
        outlineTable_[n].store(nullptr, std::memory_order_release);
        bytes_.fetch_sub(outline->Bytes(), std::memory_order_relaxed);
      }
    }
    outlineBytes_ = 0;
    outlineCount_.store(0, std::memory_order_relaxed);
  }
  // The table costs a share and the counts per number, within the budget like
  // the rest; a cache that cannot afford it stays as it is.
  std::vector<std::shared_ptr<const SongTexts>> owners;
  owners.reserve(slotCount_);
  size_t texts = 0;
  for (size_t n = 0; n < slotCount_; ++n) {
    owners.push_back(slots_[n].texts.load(std::memory_order_relaxed));
    if (owners.back().get() != kNoTexts) texts += owners.back()->TextCount();
  }
  const size_t tableBytes = wholeBytes(slotCount_, texts);
  if (bytes_.load(std::memory_order_relaxed) + tableBytes > budget_) return;
  auto whole = std::make_shared<Whole>();
  whole->owners = std::move(owners);
  whole->songs.reserve(slotCount_);
  whole->firstCount.reserve(slotCount_ + 1);
  whole->lineCounts.reserve(texts);
  for (const std::shared_ptr<const SongTexts>& song : whole->owners) {
    whole->firstCount.push_back(whole->lineCounts.size());
    if (song.get() == kNoTexts) {
      whole->songs.push_back(nullptr);
      continue;
    }
    whole->songs.push_back(song.get());
    for (size_t t = 0; t < song->TextCount(); ++t) whole->lineCounts.push_back(song->LineCount(t));
  }
  whole->firstCount.push_back(whole->lineCounts.size());
  bytes_.fetch_add(tableBytes, std::memory_order_relaxed);
  wholeOwner_ = whole;
  whole_.store(whole.get(), std::memory_order_release);
}

bool LyricCache::evictFor(size_t bytes, bool anySize) {
  // Picks draw song numbers uniformly, so a byte held in a small song earns
  // more hits than one held in a large song. Of the next few songs under the
  // hand, those read since it last passed get another round; of the others
  // the largest goes, and only to make room for a song no larger than
  // itself: a song larger than all of them is not kept. Over many misses the
  // cache comes to hold the smaller songs, and so more of them.
  constexpr size_t kSampled = 8, kMaxSteps = 4 * kSampled;
  while (bytes_.load(std::memory_order_relaxed) + bytes > budget_) {
    size_t victim = slotCount_, victimBytes = 0, sampled = 0;
    for (size_t step = 0; step < kMaxSteps && sampled < kSampled; ++step) {
      if (hand_ >= slotCount_) hand_ = 0;
      const size_t i = hand_++;
      Slot& slot = slots_[i];
      const std::shared_ptr<const SongTexts> held = slot.texts.load(std::memory_order_relaxed);
      // Songs without text free nothing.
      if (held == nullptr || held.get() == kNoTexts) continue;
      ++sampled;
      if (slot.referenced.exchange(false, std::memory_order_relaxed)) continue;
      if (held->Bytes() > victimBytes) {
        victim = i;
        victimBytes = held->Bytes();
      }
    }
    if (victim == slotCount_ || (!anySize && victimBytes < bytes)) return false;
    Slot& slot = slots_[victim];
    slot.texts.store(nullptr, std::memory_order_release);
    bytes_.fetch_sub(victimBytes, std::memory_order_relaxed);
    entries_.fetch_sub(1, std::memory_order_relaxed);
    evictions_.fetch_add(1, std::memory_order_relaxed);
  }
  return true;
}

int64_t LyricCache::WarmUp(int64_t first, int64_t last, const std::atomic<bool>* stop,
                           const std::function<bool()>& room) {
  first = std::max<int64_t>(first, 0);
  if (slotCount_ == 0) return 0;
  last = std::min(last, static_cast<int64_t>(slotCount_ - 1));
  if (first > last) return 0;
  int64_t visited = 0;
  std::vector<bool> seen(static_cast<size_t>(last - first) + 1);
  const bool whole =
      backing_->Scan(first, last, [&](int64_t n, std::shared_ptr<const SongTexts> texts) {
        if (stop != nullptr && stop->load(std::memory_order_relaxed)) return false;
        if (room && !room()) return false;
        ++visited;
        seen[static_cast<size_t>(n - first)] = true;
        const bool tooBig = texts != nullptr && texts->Bytes() > maxSongBytes_;
        // A full budget ends the warm-up; a song too big to keep is skipped.
        return insert(n, std::move(texts), /*evict=*/false) || tooBig;
      });
  if (whole) {
    for (int64_t n = first; n <= last; ++n) {
      if (stop != nullptr && stop->load(std::memory_order_relaxed)) break;
      if (!seen[static_cast<size_t>(n - first)]) insert(n, nullptr, /*evict=*/false);
    }
  }
  return visited;
}

LyricCache::Stats LyricCache::stats() const {
  Stats s;
  s.budget = budget_;
  for (const HitCount& count : hits_) s.hits += count.value.load(std::memory_order_relaxed);
  s.misses = misses_.load(std::memory_order_relaxed);
  s.evictions = evictions_.load(std::memory_order_relaxed);
  s.entries = entries_.load(std::memory_order_relaxed);
  s.outlines = outlineCount_.load(std::memory_order_relaxed);
  s.outlineReads = outlineReads_.load(std::memory_order_relaxed);
  s.bytes = bytes_.load(std::memory_order_relaxed);
  return s;
}

}  // namespace kelo
