#include "base/thread_priority.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

namespace kelo::base {

void RunBelowRequests() { (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 10); }

void RunWhenIdle() {
  sched_param param{};
  param.sched_priority = 0;
  // On Linux both act on the thread (its id), not the whole process.
  if (sched_setscheduler(gettid(), SCHED_IDLE, &param) == 0) return;
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 19);
}

}  // namespace kelo::base
