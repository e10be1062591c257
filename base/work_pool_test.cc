#include "base/work_pool.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <set>
#include <thread>
#include <vector>

namespace kelo::base {
namespace {

// Work posted from several threads at once runs once each, on the pool's
// threads, and has finished when the destructor returns. The slots are plain
// ints written by the pool and read after it: under ThreadSanitizer this
// also checks that the destructor's wait orders the two.
TEST(WorkPoolTest, RunsAllPostedWorkOnItsThreadsBeforeTheDestructorReturns) {
  constexpr size_t kPosters = 4, kEach = 500, kThreads = 3;
  std::vector<int> runs(kPosters * kEach, 0);
  std::vector<std::thread::id> ranOn(kPosters * kEach);
  std::vector<std::thread::id> posters(kPosters);
  {
    WorkPool pool(kThreads);
    std::vector<std::thread> threads;
    for (size_t p = 0; p < kPosters; ++p) {
      threads.emplace_back([&, p] {
        posters[p] = std::this_thread::get_id();
        for (size_t i = 0; i < kEach; ++i) {
          const size_t slot = p * kEach + i;
          pool.Post([&, slot] {
            ++runs[slot];
            ranOn[slot] = std::this_thread::get_id();
          });
        }
      });
    }
    for (std::thread& t : threads) t.join();
  }
  std::set<std::thread::id> workers(ranOn.begin(), ranOn.end());
  EXPECT_LE(workers.size(), kThreads);
  for (std::thread::id poster : posters) EXPECT_EQ(workers.count(poster), 0u);
  EXPECT_EQ(workers.count(std::this_thread::get_id()), 0u);
  for (size_t slot = 0; slot < runs.size(); ++slot) ASSERT_EQ(runs[slot], 1) << "slot " << slot;
}

TEST(WorkPoolTest, OneThreadRunsWorkInTheOrderPosted) {
  std::vector<int> order;
  {
    WorkPool pool(1);
    for (int i = 0; i < 100; ++i) pool.Post([&order, i] { order.push_back(i); });
  }
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[static_cast<size_t>(i)], i);
}

}  // namespace
}  // namespace kelo::base
