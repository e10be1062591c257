#include "base/bounded_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/thread_state.h"
#include "tests/support/wait_until.h"

namespace kelo::base {
namespace {

TEST(BoundedBlockingQueueTest, FirstInFirstOutAndMovesOnly) {
  BoundedBlockingQueue<std::unique_ptr<int>> q(3);
  for (int i = 0; i < 3; ++i) q.Put(std::make_unique<int>(i));
  EXPECT_EQ(q.Size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(*q.Take(), i);
  EXPECT_EQ(q.Size(), 0u);
}

TEST(BoundedBlockingQueueTest, TakeAsyncWaitsWithoutAThreadInOrder) {
  BoundedBlockingQueue<std::unique_ptr<int>> q(2);
  q.Put(std::make_unique<int>(0));
  std::vector<int> got;
  auto take = [&] { q.TakeAsync([&](std::unique_ptr<int> x) { got.push_back(*x); }); };
  take();  // served at once from what is queued
  EXPECT_EQ(got, std::vector<int>{0});
  take();
  take();
  EXPECT_EQ(got.size(), 1u);
  q.Put(std::make_unique<int>(1));  // handed over, not queued
  q.Put(std::make_unique<int>(2));
  q.Put(std::make_unique<int>(3));
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(q.Size(), 1u);
  EXPECT_EQ(*q.Take(), 3);
}

TEST(BoundedBlockingQueueTest, ATakerNoLongerWantedGivesUpItsPlace) {
  BoundedBlockingQueue<int> q(2);
  std::vector<std::string> got;
  bool firstWanted = true;
  auto owned = std::make_shared<int>(0);  // what a dropped completion holds
  q.TakeAsync([&, owned](int x) { got.push_back("first " + std::to_string(x)); },
              [&] { return firstWanted; });
  q.TakeAsync([&](int x) { got.push_back("second " + std::to_string(x)); }, [] { return true; });
  q.TakeAsync([&](int x) { got.push_back("third " + std::to_string(x)); });
  const std::weak_ptr<int> held = owned;
  firstWanted = false;
  owned.reset();
  q.Put(1);
  EXPECT_TRUE(held.expired());  // dropped, not kept until the queue goes
  q.Put(2);
  EXPECT_EQ(got, (std::vector<std::string>{"second 1", "third 2"}));
  q.Put(3);  // queued: nobody waits now
  EXPECT_EQ(q.Size(), 1u);
}

TEST(BoundedBlockingQueueTest, PutWaitsWhileFull) {
  BoundedBlockingQueue<int> q(2);
  q.Put(1);
  q.Put(2);
  std::atomic<bool> putDone{false};
  std::atomic<pid_t> tid{0};
  std::thread producer([&] {
    tid = testing_support::ThisThreadId();
    q.Put(3);
    putDone = true;
  });
  // Full: the third element waits in the producer.
  ASSERT_TRUE(
      testing_support::WaitUntil([&] { return tid != 0 && testing_support::IsBlocked(tid); }));
  EXPECT_FALSE(putDone);
  EXPECT_EQ(q.Take(), 1);
  producer.join();
  EXPECT_TRUE(putDone);
  EXPECT_EQ(q.Take(), 2);
  EXPECT_EQ(q.Take(), 3);
}

// What stops a producer: a Put that waits for room, and every later one,
// returns false; waiting completions go uncalled, and what was queued can
// still be taken.
TEST(BoundedBlockingQueueTest, CloseFreesAWaitingProducerAndDropsCompletions) {
  BoundedBlockingQueue<std::unique_ptr<int>> q(1);
  auto owned = std::make_shared<int>(0);
  q.TakeAsync([owned](std::unique_ptr<int>) { ADD_FAILURE() << "called after Close"; });
  q.Close();
  EXPECT_EQ(owned.use_count(), 1) << "a dropped completion is destroyed at once";
  q.TakeAsync([owned](std::unique_ptr<int>) { ADD_FAILURE() << "called after Close"; });
  EXPECT_EQ(owned.use_count(), 1);

  BoundedBlockingQueue<int> full(1);
  full.Put(1);
  bool put = true;
  std::atomic<pid_t> tid{0};
  std::thread producer([&] {
    tid = testing_support::ThisThreadId();
    put = full.Put(2);
  });
  ASSERT_TRUE(testing_support::WaitUntil([&] {
    return tid != 0 && testing_support::IsBlocked(tid);
  })) << "the producer waits for room";
  full.Close();
  producer.join();
  EXPECT_FALSE(put);
  EXPECT_FALSE(full.Put(3));
  EXPECT_EQ(full.Take(), 1);
  EXPECT_EQ(full.Size(), 0u);
}

TEST(BoundedBlockingQueueTest, TakeWaitsWhileEmpty) {
  BoundedBlockingQueue<int> q(1);
  std::atomic<int> got{0};
  std::atomic<pid_t> tid{0};
  std::thread consumer([&] {
    tid = testing_support::ThisThreadId();
    got = q.Take();
  });
  ASSERT_TRUE(
      testing_support::WaitUntil([&] { return tid != 0 && testing_support::IsBlocked(tid); }));
  EXPECT_EQ(got, 0);
  q.Put(7);
  consumer.join();
  EXPECT_EQ(got, 7);
}

// One producer, many consumers: every element reaches exactly one consumer.
TEST(BoundedBlockingQueueTest, EachElementTakenOnce) {
  constexpr int kConsumers = 4, kPerConsumer = 2000;
  BoundedBlockingQueue<int> q(10);
  std::vector<std::vector<int>> got(kConsumers);
  std::vector<std::thread> consumers;
  for (int c = 0; c < kConsumers; ++c) {
    consumers.emplace_back([&, c] {
      for (int i = 0; i < kPerConsumer; ++i) got[c].push_back(q.Take());
    });
  }
  for (int i = 0; i < kConsumers * kPerConsumer; ++i) q.Put(int{i});
  for (auto& t : consumers) t.join();
  std::vector<int> seen(kConsumers * kPerConsumer, 0);
  for (const auto& g : got) {
    for (size_t i = 1; i < g.size(); ++i) EXPECT_LT(g[i - 1], g[i]);  // order kept per consumer
    for (int v : g) seen[v]++;
  }
  for (int n : seen) EXPECT_EQ(n, 1);
}

// A producer that keeps a queue full, counting what it has made: each Put
// that returns lets it make the next.
struct Producer {
  BoundedBlockingQueue<int>& q;
  std::atomic<int> made{0};
  std::atomic<pid_t> tid{0};
  // Whether it has made `n` and waits inside Put (its last element parked,
  // or in and the queue not short enough yet): `made` alone moves before
  // its Put is called.
  bool WaitsHaving(int n) {
    return made.load() == n && tid.load() != 0 && testing_support::IsBlocked(tid.load());
  }
  std::thread thread{[this] {
    tid = testing_support::ThisThreadId();
    for (;;) {
      const int n = made.load();
      made.store(n + 1);
      if (!q.Put(int{n})) return;
    }
  }};
  ~Producer() {
    q.Close();
    thread.join();
  }
};

// Woken in batches, the producer still never leaves an element out while
// the queue has room: the element it holds goes in with the Take that makes
// room, and it makes more only once the queue and its hand are `refill`
// short. Elements come out in the order they were made.
TEST(BoundedBlockingQueueTest, ABatchedProducerKeepsTheQueueFullAndMakesInBatches) {
  // A top-up far beyond the test, so that only the batch wakes the producer.
  BoundedBlockingQueue<int> q(4, /*refill=*/3, std::chrono::hours(1));
  Producer p{q};
  ASSERT_TRUE(testing_support::WaitUntil([&] { return p.WaitsHaving(5); }));  // 4 queued, 1 held
  int next = 0;
  for (int batch = 0; batch < 3; ++batch) {
    SCOPED_TRACE(batch);
    const int madeBefore = p.made.load();
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(q.Take(), next++);
      EXPECT_EQ(q.Size(), i == 0 ? 4u : 3u);  // the held one went in at once
      EXPECT_EQ(p.made.load(), madeBefore);   // not yet woken
    }
    EXPECT_EQ(q.Take(), next++);  // three short: the producer makes three
    ASSERT_TRUE(testing_support::WaitUntil([&] { return p.WaitsHaving(madeBefore + 3); }));
    EXPECT_EQ(q.Size(), 4u);
  }
  EXPECT_EQ(q.Puts(), 4u + 3 * 3);
}

// Fewer takes than a batch are made up once the top-up time has passed, so
// that a later burst finds the queue and the producer's hand full again.
TEST(BoundedBlockingQueueTest, ABatchedProducerTopsUpAfterABurstSmallerThanABatch) {
  BoundedBlockingQueue<int> q(4, /*refill=*/5, std::chrono::milliseconds(20));
  Producer p{q};
  ASSERT_TRUE(testing_support::WaitUntil([&] { return p.made.load() == 5; }));
  EXPECT_EQ(q.Take(), 0);
  EXPECT_EQ(q.Take(), 1);
  ASSERT_TRUE(testing_support::WaitUntil([&] { return p.made.load() == 7; }));
  ASSERT_TRUE(testing_support::WaitUntil([&] { return q.Size() == 4u; }));
  for (int i = 2; i < 7; ++i) EXPECT_EQ(q.Take(), i);  // a burst of five, all made before
}

// A waiting completion gets the element of a batched producer directly; an
// element parked before a close is still queued, and one not yet queued by
// then never is.
TEST(BoundedBlockingQueueTest, ABatchedProducerServesWaitingTakersAndStopsOnClose) {
  BoundedBlockingQueue<std::unique_ptr<int>> q(2, /*refill=*/3, std::chrono::hours(1));
  std::vector<int> got;
  q.TakeAsync([&](std::unique_ptr<int> x) { got.push_back(*x); });
  EXPECT_TRUE(q.Put(std::make_unique<int>(0)));  // handed over, not queued
  EXPECT_EQ(got, std::vector<int>{0});
  EXPECT_TRUE(q.Put(std::make_unique<int>(1)));
  EXPECT_TRUE(q.Put(std::make_unique<int>(2)));
  // A Put into the full queue parks its element; the Take that makes room
  // moves it in before the close that follows, and the Put says so.
  std::atomic<pid_t> tid{0};
  bool put = false;
  std::thread producer([&] {
    tid = testing_support::ThisThreadId();
    put = q.Put(std::make_unique<int>(3));
  });
  ASSERT_TRUE(
      testing_support::WaitUntil([&] { return tid != 0 && testing_support::IsBlocked(tid); }));
  EXPECT_EQ(*q.Take(), 1);
  q.Close();
  producer.join();
  EXPECT_TRUE(put);
  ASSERT_EQ(q.Size(), 2u);
  EXPECT_EQ(*q.Take(), 2);
  EXPECT_EQ(*q.Take(), 3);

  BoundedBlockingQueue<int> full(1, /*refill=*/2, std::chrono::hours(1));
  EXPECT_TRUE(full.Put(1));
  std::thread closer([&] { full.Close(); });
  EXPECT_FALSE(full.Put(2));  // parked or not yet, it never goes in
  closer.join();
  EXPECT_EQ(full.Take(), 1);
  EXPECT_EQ(full.Size(), 0u);
}

}  // namespace
}  // namespace kelo::base
