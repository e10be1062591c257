// Recently rendered cards, byte for byte, so that a card being shared costs
// a lookup and a copy instead of a render. Least recently used cards go
// first when the budget would be exceeded.
//
// Thread-safety: all member functions may be called from any number of
// threads at once; one mutex guards the whole cache, held for list and map
// updates only (never while a card is copied or rendered).
#ifndef SERVER_CARD_CARD_CACHE_H_
#define SERVER_CARD_CARD_CACHE_H_

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace kelo::card {

// A rendered card and its entity tag (a quoted hash of the bytes).
struct Card {
  std::string png;
  std::string etag;
};

// The card of `png`, with its entity tag.
std::shared_ptr<const Card> MakeCard(std::string png);

class CardCache {
 public:
  // Holds at most `budgetBytes` of cards (each counted as its bytes plus a
  // fixed overhead); 0 keeps nothing.
  explicit CardCache(size_t budgetBytes) : budget_(budgetBytes) {}
  CardCache(const CardCache&) = delete;
  CardCache& operator=(const CardCache&) = delete;

  // The card of `seed` (now the most recently used), or null.
  std::shared_ptr<const Card> Get(int64_t seed) EXCLUDES(mutex_);

  // Keeps `card` as the card of `seed`, replacing any, evicting the least
  // recently used cards as the budget needs. A card larger than the whole
  // budget is not kept.
  void Put(int64_t seed, std::shared_ptr<const Card> card) EXCLUDES(mutex_);

  struct Stats {
    uint64_t hits = 0;
    uint64_t misses = 0;
    uint64_t evictions = 0;
    size_t entries = 0;
    size_t bytes = 0;
    size_t budget = 0;
  };
  Stats stats() const EXCLUDES(mutex_);

  // What one cached card counts against the budget.
  static size_t Cost(const Card& card);

 private:
  struct Entry {
    int64_t seed;
    std::shared_ptr<const Card> card;
  };
  using Order = std::list<Entry>;  // most recently used first

  const size_t budget_;
  mutable base::Mutex mutex_;
  Order order_ GUARDED_BY(mutex_);
  std::unordered_map<int64_t, Order::iterator> index_ GUARDED_BY(mutex_);
  size_t bytes_ GUARDED_BY(mutex_) = 0;
  uint64_t hits_ GUARDED_BY(mutex_) = 0;
  uint64_t misses_ GUARDED_BY(mutex_) = 0;
  uint64_t evictions_ GUARDED_BY(mutex_) = 0;
};

}  // namespace kelo::card

#endif  // SERVER_CARD_CARD_CACHE_H_
