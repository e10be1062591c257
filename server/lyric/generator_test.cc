#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "server/lyric/generator.h"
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
  LyricQueue queue(kRandomLyricCapacity, kRandomLyricRefill, kRandomLyricTopUp);
  // Uncached, so that every lyric composed shows as store reads.
  ArchiveLyricTexts texts(&df);
  std::thread generating(
      [&] { EXPECT_FALSE(generator(testing_support::kFixtureMaxId, &texts, &queue)); });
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
  // The lyric in hand goes in at once; the next one is composed once the
  // queue has been one short for the top-up time.
  ASSERT_TRUE(WaitUntil([&] { return queue.Size() == kRandomLyricCapacity; }));
  EXPECT_TRUE(WaitUntil([&] { return storeReads() > reads; }));
  for (size_t i = 0; i < kRandomLyricCapacity; ++i) {
    std::unique_ptr<Lyric> l = queue.Take();
    EXPECT_GE(l->Seed, 0);
    EXPECT_NE(l->Seed, first->Seed);
  }
}

// Texts whose reads fail outright after `good` of them, as a composition
// that meets an error it cannot read past does.
class FailingTexts : public ArchiveLyricTexts {
 public:
  FailingTexts(vesk::Vesk* df, int good) : ArchiveLyricTexts(df), good_(good) {}
  void Read(int64_t n, std::vector<LyricText>* texts) override {
    if (good_-- <= 0)
      throw LyricError(base::Error::New(base::Error::Kind::kCorruption, "bad song"));
    ArchiveLyricTexts::Read(n, texts);
  }

 private:
  int good_;
};

// A failed composition ends the task with that error, to its caller: the
// lyrics queued before it stay to be taken, and the thread can be joined.
TEST(GeneratorTest, AFailedCompositionIsReturnedToTheCaller) {
  auto owned = std::make_unique<testing_support::MemoryKVS>();
  testing_support::WriteFixtureSongs(owned.get());
  vesk::Vesk df(std::move(owned));
  // Enough good reads for a few lyrics, then the failure.
  FailingTexts texts(&df, 40);
  LyricQueue queue(kRandomLyricCapacity);
  base::Error err;
  std::thread generating([&] { err = generator(testing_support::kFixtureMaxId, &texts, &queue); });
  generating.join();
  EXPECT_TRUE(err.IsCorruption()) << err.Text();
  EXPECT_EQ(err.Text(), "bad song");
  const size_t queued = queue.Size();
  EXPECT_GT(queued, 0u);
  EXPECT_LT(queued, kRandomLyricCapacity);
  for (size_t i = 0; i < queued; ++i)
    EXPECT_EQ(queue.Take()->MaxId, testing_support::kFixtureMaxId);
}

// The queue's lyrics are the seeded route's for the same seeds, byte for
// byte: handing the maximum over changes no draw.
TEST(GeneratorTest, QueuedLyricsAreTheSeedsOwn) {
  auto owned = std::make_unique<testing_support::MemoryKVS>();
  testing_support::WriteFixtureSongs(owned.get());
  testing_support::WriteLocalMaxId(owned.get(), testing_support::kFixtureMaxId);
  vesk::Vesk df(std::move(owned));
  ArchiveLyricTexts texts(&df);
  LyricQueue queue(kRandomLyricCapacity);
  std::thread generating(
      [&] { EXPECT_FALSE(generator(testing_support::kFixtureMaxId, &texts, &queue)); });
  for (int i = 0; i < 30; ++i) {
    std::unique_ptr<Lyric> queued = queue.Take();
    EXPECT_EQ(queued->JSON(), NewLyric(&df, queued->Seed)->JSON());
  }
  queue.Close();
  generating.join();
}

}  // namespace
}  // namespace kelo
