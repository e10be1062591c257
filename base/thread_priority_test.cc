#include "base/thread_priority.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <thread>

namespace kelo::base {
namespace {

struct Standing {
  int policy;
  int niceness;
};

Standing standingOf(pid_t tid) {
  return {sched_getscheduler(tid), getpriority(PRIO_PROCESS, static_cast<id_t>(tid))};
}

// Each call lowers the calling thread only: one that lowered the whole
// process would slow the serving loops it is meant to give way to. What
// the thread starts afterwards inherits where it stands.
TEST(ThreadPriorityTest, LowersTheCallingThreadAndWhatItStarts) {
  const Standing before = standingOf(gettid());
  Standing idle{}, idleChild{}, below{};
  std::thread([&] {
    RunWhenIdle();
    idle = standingOf(gettid());
    std::thread([&] { idleChild = standingOf(gettid()); }).join();
  }).join();
  std::thread([&] {
    RunBelowRequests();
    below = standingOf(gettid());
  }).join();
  const Standing after = standingOf(gettid());

  EXPECT_EQ(after.policy, before.policy);
  EXPECT_EQ(after.niceness, before.niceness);
  // SCHED_IDLE is open to unprivileged threads; a kernel without it gets
  // the lowest niceness instead.
  EXPECT_TRUE(idle.policy == SCHED_IDLE || idle.niceness == 19) << idle.policy;
  EXPECT_EQ(idleChild.policy, idle.policy);
  EXPECT_EQ(idleChild.niceness, idle.niceness);
  EXPECT_EQ(below.policy, SCHED_OTHER);
  EXPECT_EQ(below.niceness, 10);
}

}  // namespace
}  // namespace kelo::base
