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

}  // namespace
}  // namespace kelo::base
