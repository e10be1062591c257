#include "server/lyric/lyric_cache.h"

#include <malloc.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/lyric/kept_texts.h"
#include "server/lyric/lyric.h"
#include "tests/support/fixture_archive.h"
#include "tests/support/memory_kvs.h"
#include "vesk/vesk.h"

namespace kelo {
namespace {

// Song n (1..songs, n % 10 != 0) has one text of n % 37 + 1 lines "n:i";
// the other numbers have none. Counts reads per song.
class CountingTexts : public LyricTexts {
 public:
  explicit CountingTexts(int64_t songs) : songs_(songs) {}

  void Read(int64_t n, std::vector<LyricText>* texts) override {
    {
      std::lock_guard lock(mu_);
      ++reads_[n];
    }
    texts->clear();
    if (n < 1 || n > songs_ || n % 10 == 0) return;
    std::string body;
    for (int64_t i = 0; i <= n % 37; ++i)
      body += std::to_string(n) + ":" + std::to_string(i) + "\n";
    texts->push_back({std::make_shared<const vesk::SongLyric>(body), "t" + std::to_string(n)});
  }

  int reads(int64_t n) {
    std::lock_guard lock(mu_);
    return reads_[n];
  }

 private:
  const int64_t songs_;
  std::mutex mu_;
  std::map<int64_t, int> reads_;
};

// The texts of song n are whole and its own.
void expectSong(int64_t n, const std::shared_ptr<const SongTexts>& texts) {
  if (n % 10 == 0) {
    EXPECT_EQ(texts, nullptr);
    return;
  }
  ASSERT_NE(texts, nullptr);
  ASSERT_EQ(texts->TextCount(), 1u);
  ASSERT_EQ(texts->LineCount(0), static_cast<size_t>(n % 37 + 1));
  EXPECT_EQ(texts->No(), n);
  EXPECT_EQ(texts->Title(0), "t" + std::to_string(n));
  for (uint32_t i = 0; i < texts->LineCount(0); ++i) {
    EXPECT_EQ(texts->Line(0, i), std::to_string(n) + ":" + std::to_string(i));
  }
}

TEST(LyricCacheTest, KeepsSongsAndSongsWithoutText) {
  CountingTexts backing(200);
  LyricCache cache(&backing, 1 << 20, 101);
  std::shared_ptr<const SongTexts> first = cache.Prepared(7);
  EXPECT_EQ(cache.Prepared(7), first);  // the same prepared texts
  expectSong(7, first);
  EXPECT_EQ(cache.Prepared(20), nullptr);
  EXPECT_EQ(cache.Prepared(20), nullptr);
  // Numbers outside the table are read through every time.
  EXPECT_EQ(cache.Prepared(-5), nullptr);
  EXPECT_EQ(cache.Prepared(-5), nullptr);
  expectSong(101, cache.Prepared(101));
  EXPECT_EQ(backing.reads(7), 1);
  EXPECT_EQ(backing.reads(20), 1);
  EXPECT_EQ(backing.reads(-5), 2);
  EXPECT_EQ(backing.reads(101), 1);

  LyricCache::Stats s = cache.stats();
  EXPECT_EQ(s.hits, 2u);
  EXPECT_EQ(s.misses, 5u);
  EXPECT_EQ(s.entries, 2u);
  EXPECT_EQ(s.evictions, 0u);
  EXPECT_EQ(s.budget, size_t{1} << 20);
  // The table costs its slots; a song without text costs nothing more.
  EXPECT_EQ(s.bytes, first->Bytes() + 101 * LyricCache::kSlotBytes);
  EXPECT_LE(LyricCache::kSlotBytes, 32u);

  // Plain reads are not kept.
  std::vector<LyricText> texts;
  cache.Read(7, &texts);
  cache.Read(7, &texts);
  EXPECT_EQ(backing.reads(7), 3);
}

TEST(LyricCacheTest, EvictsToStayWithinItsBudget) {
  {
    for (size_t budget : {size_t{0}, size_t{12000}, size_t{40000}, size_t{60000}}) {
      SCOPED_TRACE(testing::Message() << "budget " << budget);
      CountingTexts backing(400);
      LyricCache cache(&backing, budget, 401);
      std::mt19937_64 draws(budget);
      for (int i = 0; i < 4000; ++i) {
        const auto n = static_cast<int64_t>(draws() % 400) + 1;
        expectSong(n, cache.Prepared(n));
        ASSERT_LE(cache.stats().bytes, budget);
      }
      LyricCache::Stats s = cache.stats();
      EXPECT_EQ(s.hits + s.misses, 4000u);
      if (budget > 0) {
        EXPECT_GT(s.evictions, 0u);
      }
      if (budget >= 40000) {
        EXPECT_GT(s.hits, 0u);
      }
    }
  }
}

TEST(LyricCacheTest, SongBiggerThanASixteenthOfTheBudgetIsReadEachTime) {
  CountingTexts backing(100);
  const size_t oneSong = backing.Prepared(36)->Bytes();
  LyricCache cache(&backing, 16 * oneSong - 16, 101);
  for (int i = 0; i < 3; ++i) expectSong(36, cache.Prepared(36));
  EXPECT_EQ(backing.reads(36), 4);
  EXPECT_EQ(cache.stats().entries, 0u);
}

// Threads that hit, miss the same songs and evict at once all get each
// song's own texts, and the budget holds throughout.
TEST(LyricCacheTest, ThreadsHitMissAndEvictTogether) {
  CountingTexts backing(300);
  LyricCache cache(&backing, 60000, 301);
  std::vector<std::thread> threads;
  std::atomic<bool> overBudget{false};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937_64 draws(t);
      for (int i = 0; i < 3000; ++i) {
        // Half the draws fall on a few hot songs, which stay cached.
        const auto n = static_cast<int64_t>(i % 2 ? draws() % 300 + 1 : draws() % 5 + 1);
        expectSong(n, cache.Prepared(n));
        if (cache.stats().bytes > 60000) overBudget = true;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_FALSE(overBudget);
  LyricCache::Stats s = cache.stats();
  EXPECT_EQ(s.hits + s.misses, 12000u);
  EXPECT_GT(s.hits, 4000u);
  EXPECT_GT(s.evictions, 0u);
}

// Threads that hit and miss while a warm-up makes the cache whole under them
// get every song right, before and after; what they took without a share
// stays valid while they hold KeepAlive.
TEST(LyricCacheTest, ThreadsHitWhileTheCacheTurnsWhole) {
  CountingTexts backing(300);
  LyricCache cache(&backing, 1 << 22, 301);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937_64 draws(t);
      std::vector<std::shared_ptr<const SongTexts>> held;
      std::shared_ptr<const void> keepAlive;
      for (int i = 0; i < 3000; ++i) {
        const auto n = static_cast<int64_t>(draws() % 301);
        std::shared_ptr<const SongTexts> texts = cache.Prepared(n);
        if (texts != nullptr && texts.use_count() == 0 && keepAlive == nullptr)
          keepAlive = cache.KeepAlive();
        expectSong(n, texts);
        if (i % 100 == 0) held.push_back(std::move(texts));
      }
      for (const auto& texts : held) {
        if (texts != nullptr) expectSong(texts->No(), texts);
      }
    });
  }
  threads.emplace_back([&] { cache.WarmUp(0, 300); });
  for (std::thread& thread : threads) thread.join();
  EXPECT_NE(cache.KeepAlive(), nullptr);
  EXPECT_EQ(cache.stats().evictions, 0u);
}

TEST(LyricCacheTest, WarmUpFillsWithoutEvicting) {
  CountingTexts backing(200);
  LyricCache whole(&backing, 1 << 22, 201);
  EXPECT_EQ(whole.WarmUp(-10, 500), 201);  // the table's numbers only
  EXPECT_EQ(whole.stats().entries, 201u);
  for (int64_t n = 0; n <= 200; ++n) expectSong(n, whole.Prepared(n));
  EXPECT_EQ(whole.stats().misses, 0u);

  LyricCache part(&backing, 20000, 201);
  const int64_t read = part.WarmUp(0, 200);
  EXPECT_GT(read, 0);
  EXPECT_LT(read, 201);
  EXPECT_EQ(part.stats().evictions, 0u);
  EXPECT_LE(part.stats().bytes, 20000u);

  std::atomic<bool> stop{true};
  LyricCache stopped(&backing, 1 << 22, 201);
  EXPECT_EQ(stopped.WarmUp(0, 200, &stop), 0);
}

// The fixture archive in a memory store, read through one handle.
struct FixtureSongs {
  FixtureSongs() : df(store()), archive(&df) { EXPECT_FALSE(df.GetLocalMaxId(&maxId)); }
  static std::unique_ptr<vesk::KVS> store() {
    auto kvs = std::make_unique<testing_support::MemoryKVS>();
    testing_support::WriteFixtureSongs(kvs.get());
    testing_support::WriteLocalMaxId(kvs.get(), testing_support::kFixtureMaxId);
    return kvs;
  }

  vesk::Vesk df;
  int64_t maxId = 0;
  ArchiveLyricTexts archive;
};

// Once it holds every song, the cache hands them out without a share, and
// what a lyric drew from it outlives the cache through KeepAlive (ASan
// would see the freed lines otherwise).
TEST(LyricCacheTest, WholeHandsOutSongsThatKeepAliveHolds) {
  FixtureSongs fixture;
  const std::string uncached = NewLyric(&fixture.df, 7)->JSON();

  auto cache = std::make_unique<LyricCache>(&fixture.archive, size_t{1} << 20, fixture.maxId + 1);
  std::shared_ptr<const SongTexts> shared = cache->Prepared(1);
  ASSERT_NE(shared, nullptr);
  EXPECT_GT(shared.use_count(), 1);
  EXPECT_EQ(cache->KeepAlive(), nullptr);
  const size_t before = cache->stats().bytes;

  cache->WarmUp(0, fixture.maxId);
  ASSERT_NE(cache->KeepAlive(), nullptr);
  EXPECT_EQ(cache->Prepared(1).use_count(), 0);
  EXPECT_EQ(cache->Prepared(1).get(), shared.get());
  EXPECT_EQ(KeptTexts(cache.get()).KeepAlive(), cache->KeepAlive());
  // The list of songs is counted with the rest.
  EXPECT_GT(cache->stats().bytes, before);
  std::unique_ptr<Lyric> lyric = NewLyric(&fixture.df, 7, cache.get());
  KeptTexts kept(cache.get());
  std::unique_ptr<Lyric> tried = NewLyric(&fixture.df, 7, &kept);
  ASSERT_FALSE(kept.Missed());
  cache.reset();
  EXPECT_EQ(lyric->JSON(), uncached);
  EXPECT_EQ(tried->JSON(), uncached);

  // A cache that cannot hold every song never hands out one without a share
  // (a song it did not keep is the caller's alone).
  CountingTexts backing(200);
  LyricCache part(&backing, 20000, 201);
  part.WarmUp(0, 200);
  EXPECT_EQ(part.KeepAlive(), nullptr);
  for (int64_t n = 1; n <= 200; ++n) {
    if (std::shared_ptr<const SongTexts> texts = part.Prepared(n)) {
      EXPECT_GT(texts.use_count(), 0);
    }
  }
}

// Misses leave outlines, which count in the budget; a cache that comes to
// hold every song drops them and turns whole.
TEST(LyricCacheTest, OutlinesGoWhenEverySongIsHeld) {
  FixtureSongs fixture;
  auto whole = std::make_unique<LyricCache>(&fixture.archive, size_t{1} << 20, fixture.maxId + 1);
  whole->WarmUp(0, fixture.maxId);
  const size_t wholeBytes = whole->stats().bytes;

  LyricCache cache(&fixture.archive, size_t{1} << 20, fixture.maxId + 1);
  // Song 3 is a gap and song 5 has no text: they leave none.
  for (int64_t n : {1, 2, 3, 5}) cache.Prepared(n);
  EXPECT_EQ(cache.stats().outlines, 2u);
  EXPECT_EQ(cache.KeepAlive(), nullptr);
  cache.WarmUp(0, fixture.maxId);
  ASSERT_NE(cache.KeepAlive(), nullptr);
  EXPECT_EQ(cache.stats().outlines, 0u);
  // What is left of them is their slots.
  EXPECT_EQ(cache.stats().bytes - wholeBytes,
            static_cast<size_t>(fixture.maxId + 1) * 2 * sizeof(void*));
  for (int64_t seed = 0; seed < 200; ++seed) {
    EXPECT_EQ(NewLyric(&fixture.df, seed, &cache)->JSON(),
              NewLyric(&fixture.df, seed, whole.get())->JSON());
  }
}

// A try through what the cache holds either misses, saying so, or gives the
// very lyric the cache itself gives: same draws, same lines.
TEST(KeptTextsTest, AMissIsReportedAndAHitComposesAsTheCacheDoes) {
  FixtureSongs fixture;
  LyricCache cache(&fixture.archive, size_t{1} << 20, fixture.maxId + 1);
  for (int64_t seed : {1, 7, 12345}) {
    SCOPED_TRACE(seed);
    KeptTexts cold(&cache);
    NewLyric(&fixture.df, seed, &cold);
    EXPECT_TRUE(cold.Missed());
  }
  // A miss stays: every pick after it draws nothing, even of a held song.
  KeptTexts missed(&cache);
  std::vector<LyricText> read;
  missed.Read(0, &read);
  EXPECT_TRUE(missed.Missed());
  cache.WarmUp(0, fixture.maxId);
  EXPECT_EQ(missed.Prepared(1), nullptr);

  for (int64_t seed : {1, 7, 12345}) {
    SCOPED_TRACE(seed);
    KeptTexts warm(&cache);
    std::unique_ptr<Lyric> tried = NewLyric(&fixture.df, seed, &warm);
    ASSERT_FALSE(warm.Missed());
    EXPECT_EQ(tried->JSON(), NewLyric(&fixture.df, seed, &cache)->JSON());
  }
}

// Songs 1 to 300 with 1 to 5 entries each, of 1 to 40 lines (some blank).
std::unique_ptr<vesk::KVS> songsOfManyEntries() {
  auto kvs = std::make_unique<testing_support::MemoryKVS>();
  for (int64_t n = 1; n <= 300; ++n) {
    std::vector<std::pair<std::string, std::string>> entries;
    for (int64_t e = 0; e < n % 5 + 1; ++e) {
      std::string body;
      for (int64_t l = 0; l < (n * 7 + e) % 40 + 1; ++l) {
        body +=
            (l % 3 ? "  夜空に光る星 " : "君の声") + std::to_string(l) + (l % 9 ? "\n" : "\n\n");
      }
      entries.emplace_back("タイトル" + std::to_string(e * n), body);
    }
    testing_support::writeSong(kvs.get(), n, entries);
  }
  return kvs;
}

// A whole cache hands out the counts a pick draws from out of a table of its
// own: they must be the texts' own, song by song and text by text.
TEST(LyricCacheTest, WholePicksCountAsTheirTexts) {
  vesk::Vesk df(songsOfManyEntries());
  ArchiveLyricTexts archive(&df);
  LyricCache cache(&archive, size_t{1} << 30, 302);  // 301: a number past the archive
  cache.WarmUp(0, 301);
  ASSERT_NE(cache.KeepAlive(), nullptr);
  for (int64_t n = 0; n <= 301; ++n) {
    const PickedSong pick = cache.Pick(n);
    const std::shared_ptr<const SongTexts> texts = archive.Prepared(n);
    ASSERT_EQ(pick.Texts() == nullptr, texts == nullptr) << n;
    if (texts == nullptr) continue;
    EXPECT_EQ(pick.Texts().use_count(), 0);
    ASSERT_EQ(pick.TextCount(), texts->TextCount()) << n;
    for (size_t t = 0; t < texts->TextCount(); ++t) {
      EXPECT_EQ(pick.LineCount(t), texts->LineCount(t)) << n << " text " << t;
    }
  }
}

// The bytes the cache reports are what it holds on the heap: songs read
// from an archive and kept, measured by the allocator itself.
TEST(LyricCacheTest, CountsWhatItHolds) {
  vesk::Vesk df(songsOfManyEntries());
  ArchiveLyricTexts archive(&df);
  const size_t before = mallinfo2().uordblks;
  LyricCache cache(&archive, size_t{1} << 30, 301);
  // Read on a thread that ends before the count: what its reads freed and
  // the allocator parked in the thread's cache, which counts as in use, goes
  // back to the heap when it ends.
  std::thread reader([&] {
    for (int64_t n = 0; n <= 300; ++n) cache.Prepared(n);
  });
  reader.join();
  const size_t after = mallinfo2().uordblks;
  if (after <= before) GTEST_SKIP() << "the allocator does not report its use";
  const double ratio =
      static_cast<double>(cache.stats().bytes) / static_cast<double>(after - before);
  EXPECT_GT(ratio, 0.9);
  EXPECT_LT(ratio, 1.1);
}

// Threads composing through a cache of part of an archive miss, evict, keep
// outlines and draw from them at once, and every lyric is the whole cache's.
TEST(LyricCacheTest, ThreadsComposeThroughOutlinesAsTheWholeCacheDoes) {
  vesk::Vesk df(songsOfManyEntries());
  ASSERT_FALSE(df.db()->Set("local-max-id", std::string("\xd1\x01\x2c", 3)));  // 300
  ArchiveLyricTexts archive(&df);
  LyricCache whole(&archive, size_t{1} << 30, 301);
  whole.WarmUp(0, 300);
  std::vector<std::string> expected;
  for (int64_t seed = 0; seed < 800; ++seed) {
    expected.push_back(NewLyric(&df, seed, &whole)->JSON());
  }
  const size_t budget = whole.stats().bytes / 3;
  LyricCache part(&archive, budget, 301);
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  std::atomic<bool> overBudget{false};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int64_t seed = t; seed < 800; seed += 2) {
        if (NewLyric(&df, seed, &part)->JSON() != expected[static_cast<size_t>(seed)]) ++wrong;
        if (part.stats().bytes > budget) overBudget = true;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_FALSE(overBudget);
  EXPECT_GT(part.stats().outlineReads, 0u);
  EXPECT_GT(part.stats().evictions, 0u);
}

}  // namespace
}  // namespace kelo
