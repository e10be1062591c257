#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "server/handlers/handlers.h"
#include "tests/support/fixture_archive.h"
#include "tests/support/memory_kvs.h"
#include "tests/support/wait_until.h"

namespace kelo {
namespace {

using namespace std::chrono_literals;
using testing_support::WaitUntil;

// The generator keeps at most 11 lyrics ahead: 10 queued and one in hand, and
// composes nothing more until a request takes one.
TEST(GeneratorTest, FillsTheQueueAndWaits) {
  auto owned = std::make_unique<testing_support::MemoryKVS>();
  testing_support::MemoryKVS* kvs = owned.get();
  testing_support::WriteFixtureSongs(kvs);
  testing_support::WriteLocalMaxId(kvs, testing_support::kFixtureMaxId);
  vesk::Vesk df(std::move(owned));
  LyricQueue queue(kRandomLyricCapacity);
  // Uncached, so that every lyric composed shows as store reads.
  ArchiveLyricTexts texts(&df);
  std::thread generating(generator, &df, &texts, &queue);
  // Closing the queue ends the generator, whatever it was doing; also when
  // an assertion below leaves the test early.
  struct Stop {
    LyricQueue& queue;
    std::thread& generating;
    ~Stop() {
      queue.Close();
      generating.join();
    }
  } stop{queue, generating};

  ASSERT_TRUE(WaitUntil([&] { return queue.Size() == kRandomLyricCapacity; }));
  // Once the store reads stop, the eleventh lyric is composed and waiting.
  auto storeReads = [kvs] { return kvs->gets + kvs->scans; };
  int reads = -1;
  ASSERT_TRUE(WaitUntil([&] {
    int before = storeReads();
    // The quiet is what is observed: no store read for a while.
    std::this_thread::sleep_for(100ms);
    reads = storeReads();
    return reads == before;
  }));

  std::unique_ptr<Lyric> first = queue.Take();
  EXPECT_GE(first->Seed, 0);
  EXPECT_EQ(first->MaxId, testing_support::kFixtureMaxId);
  // The lyric in hand goes in at once; then the next one is composed.
  ASSERT_TRUE(WaitUntil([&] { return queue.Size() == kRandomLyricCapacity; }));
  EXPECT_TRUE(WaitUntil([&] { return storeReads() > reads; }));
  for (size_t i = 0; i < kRandomLyricCapacity; ++i) {
    std::unique_ptr<Lyric> l = queue.Take();
    EXPECT_GE(l->Seed, 0);
    EXPECT_NE(l->Seed, first->Seed);
  }
}

}  // namespace
}  // namespace kelo
