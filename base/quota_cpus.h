// Narrows the process to as many CPUs of its affinity mask as its CPU quota
// allows, where the quota is the smaller.
//
// The kernel hands a group's quota out to each CPU it runs on in slices of
// a few milliseconds, and a thread that runs on a CPU for a moment takes a
// slice there. One serving loop under a quota of one CPU, free to run on
// three, was throttled in 37 of 100 periods of 100 ms (p99 47 ms, 87k
// requests/s), and still in 39 with the loop alone kept on one CPU while the
// other threads woke where they liked; with the whole process on one CPU,
// in none (p99 0.47 ms, 104k). Without a quota, or with one that the mask
// does not exceed, nothing is changed: there the scheduler's choice is the
// better one.
//
// Thread-safety: call KeepOnQuotaCpus once at start-up, before the process
// starts threads (they inherit the narrowed mask); the rest are functions
// of their arguments.
#ifndef BASE_QUOTA_CPUS_H_
#define BASE_QUOTA_CPUS_H_

#include <cstddef>
#include <string>
#include <vector>

#include "base/cpu_budget.h"

namespace kelo::base {

// Whether a process of `budget` is narrowed: a quota that leaves CPUs of a
// known mask unused.
bool NarrowsToQuota(const CpuBudget& budget);

// `count` CPUs of `mask` (its CPUs in order, not empty): those in turn from
// `current`, the CPU the process runs on (or from the mask's first, if that
// is not in it), so that replicas started alike spread as the scheduler
// placed them.
std::vector<int> QuotaCpus(const std::vector<int>& mask, int current, size_t count);

// Narrows the calling thread's mask to QuotaCpus where `budget` asks for it
// (NarrowsToQuota); returns the CPUs as a list ("9" or "3,4"), empty where
// it left the mask as it was.
std::string KeepOnQuotaCpus(const CpuBudget& budget);

}  // namespace kelo::base

#endif  // BASE_QUOTA_CPUS_H_
