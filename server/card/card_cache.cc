#include "server/card/card_cache.h"

#include <cstdio>

namespace kelo::card {
namespace {

// List node, map node and the Card itself, roughly.
constexpr size_t kEntryOverhead = 160;

// FNV-1a over the bytes: an entity tag only has to change when the bytes do.
uint64_t fnv1a(const std::string& bytes) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

}  // namespace

std::shared_ptr<const Card> MakeCard(std::string png) {
  auto card = std::make_shared<Card>();
  char tag[24];
  snprintf(tag, sizeof tag, "\"%016llx\"", static_cast<unsigned long long>(fnv1a(png)));
  card->etag = tag;
  card->png = std::move(png);
  return card;
}

size_t CardCache::Cost(const Card& card) {
  return card.png.size() + card.etag.size() + kEntryOverhead;
}

std::shared_ptr<const Card> CardCache::Get(int64_t seed) {
  base::MutexLock lock(&mutex_);
  auto it = index_.find(seed);
  if (it == index_.end()) {
    ++misses_;
    return nullptr;
  }
  ++hits_;
  order_.splice(order_.begin(), order_, it->second);
  return it->second->card;
}

void CardCache::Put(int64_t seed, std::shared_ptr<const Card> card) {
  const size_t cost = Cost(*card);
  // The old card and the evicted ones are released after the lock.
  Order dropped;
  {
    base::MutexLock lock(&mutex_);
    if (auto it = index_.find(seed); it != index_.end()) {
      bytes_ -= Cost(*it->second->card);
      dropped.splice(dropped.end(), order_, it->second);
      index_.erase(it);
    }
    if (cost > budget_) return;
    while (bytes_ + cost > budget_) {
      Order::iterator last = std::prev(order_.end());
      bytes_ -= Cost(*last->card);
      index_.erase(last->seed);
      dropped.splice(dropped.end(), order_, last);
      ++evictions_;
    }
    order_.push_front(Entry{seed, std::move(card)});
    index_[seed] = order_.begin();
    bytes_ += cost;
  }
}

CardCache::Stats CardCache::stats() const {
  base::MutexLock lock(&mutex_);
  return Stats{hits_, misses_, evictions_, index_.size(), bytes_, budget_};
}

}  // namespace kelo::card
