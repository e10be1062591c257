// How many CPUs the process may really use, which sizes every pool the
// service starts by default: the CPUs of its affinity mask (taskset, a
// cpuset), cut to its control group's CPU quota (a container's CPU limit,
// systemd's CPUQuota=) rounded up, and at least 1. The host's CPU count
// (std::thread::hardware_concurrency) is neither: a pool sized by it
// time-shares the few CPUs it is given, and its queues wait behind that.
//
// Thread-safety: FindCpuBudget is a function of its arguments;
// ProcessCpuBudget computes once, safely from any thread.
#ifndef BASE_CPU_BUDGET_H_
#define BASE_CPU_BUDGET_H_

#include <cstddef>
#include <string>

#include "base/cgroup.h"

namespace kelo::base {

struct CpuBudget {
  size_t affinity = 0;  // CPUs in the affinity mask; 0 when it cannot be read
  double quota = 0;     // CPUs the control group's quota allows; 0: none
  std::string quotaFile;
  size_t cpus = 1;  // what pools are sized by

  // "2 CPUs (affinity mask 15 CPUs, CPU quota 1.50 from /sys/.../cpu.max)".
  std::string Describe() const;
};

// The budget of a process with `affinity` CPUs in its mask (0: unknown, then
// the host's count stands for it) in the groups `place` names.
CpuBudget FindCpuBudget(const CgroupPlace& place, size_t affinity);

// The running process's budget, found on the first call, from
// sched_getaffinity and ProcessCgroupPlace.
const CpuBudget& ProcessCpuBudget();

// ProcessCpuBudget().cpus: the default size of a pool of threads.
size_t DefaultThreadCount();

}  // namespace kelo::base

#endif  // BASE_CPU_BUDGET_H_
