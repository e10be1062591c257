/*
 * Checks the cache through Put, Get and stats, using cards made of one repeated byte. Budgets are
 * multiples of Cost for such a card, or just above it, so the expected counts do not depend on the
 * fixed overhead. One test looks at entity tags alone, and the last shares a cache between four
 * threads.
 */
#include "server/card/card_cache.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace kelo::card {
namespace {

std::shared_ptr<const Card> cardOf(size_t bytes, char fill = 'x') {
  return MakeCard(std::string(bytes, fill));
}

TEST(CardCacheTest, EvictsLeastRecentlyUsedWithinBudget) {
  // Tags all have the same length, so 1000-byte cards cost the same whatever their fill, and three
  // use up the budget exactly.
  const size_t one = CardCache::Cost(*cardOf(1000));
  CardCache cache(3 * one);
  cache.Put(1, cardOf(1000, 'a'));
  cache.Put(2, cardOf(1000, 'b'));
  cache.Put(3, cardOf(1000, 'c'));
  ASSERT_NE(cache.Get(1), nullptr);  // 1 is now the most recent; 2 the least
  cache.Put(4, cardOf(1000, 'd'));
  EXPECT_EQ(cache.Get(2), nullptr);
  ASSERT_NE(cache.Get(1), nullptr);
  EXPECT_EQ(cache.Get(1)->png, std::string(1000, 'a'));
  EXPECT_NE(cache.Get(3), nullptr);
  EXPECT_NE(cache.Get(4), nullptr);
  CardCache::Stats s = cache.stats();
  EXPECT_EQ(s.entries, 3u);
  EXPECT_EQ(s.bytes, 3 * one);
  EXPECT_EQ(s.evictions, 1u);
  EXPECT_EQ(s.misses, 1u);
  EXPECT_EQ(s.hits, 5u);
}

TEST(CardCacheTest, ReplacingAndOversizedCardsKeepTheCount) {
  CardCache cache(CardCache::Cost(*cardOf(1000)) + 10);
  cache.Put(1, cardOf(1000));
  // The old card's cost comes off before the new one is fitted, so nothing is evicted.
  cache.Put(1, cardOf(500));
  EXPECT_EQ(cache.stats().entries, 1u);
  EXPECT_EQ(cache.stats().bytes, CardCache::Cost(*cardOf(500)));
  cache.Put(2, cardOf(5000));  // larger than the whole budget: not kept
  EXPECT_EQ(cache.Get(2), nullptr);
  // Put turns the large card away before its eviction loop, so seed 1 survives.
  EXPECT_NE(cache.Get(1), nullptr);

  CardCache none(0);
  none.Put(1, cardOf(1));
  EXPECT_EQ(none.Get(1), nullptr);
  EXPECT_EQ(none.stats().bytes, 0u);
}

TEST(CardCacheTest, EntityTagFollowsTheBytes) {
  EXPECT_EQ(cardOf(10, 'a')->etag, cardOf(10, 'a')->etag);
  EXPECT_NE(cardOf(10, 'a')->etag, cardOf(10, 'b')->etag);
  const std::string tag = cardOf(10)->etag;
  // 16 zero-padded hex digits plus two quotes.
  EXPECT_EQ(tag.size(), 18u);
  EXPECT_EQ(tag.front(), '"');
  EXPECT_EQ(tag.back(), '"');
}

// Many threads putting and getting never push the cache past its budget.
TEST(CardCacheTest, StaysWithinBudgetUnderConcurrentUse) {
  const size_t budget = 20 * CardCache::Cost(*cardOf(100));
  CardCache cache(budget);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&cache, t] {
      for (int i = 0; i < 2000; ++i) {
        // 7 and 64 share no factor, so each thread visits all 64 seeds; at most 20 cards fit,
        // which forces evictions.
        int64_t seed = (i * 7 + t) % 64;
        if (cache.Get(seed) == nullptr) cache.Put(seed, cardOf(100 + static_cast<size_t>(seed)));
      }
    });
  }
  for (auto& th : threads) th.join();
  CardCache::Stats s = cache.stats();
  EXPECT_LE(s.bytes, budget);
  EXPECT_GT(s.evictions, 0u);
}

}  // namespace
}  // namespace kelo::card
