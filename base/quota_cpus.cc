/*
 * Picks a run of CPUs from the calling thread's affinity mask, as many as the budget counts, and
 * makes it the new mask; a failed system call yields an empty string.
 */
#include "base/quota_cpus.h"

#include <sched.h>

#include <algorithm>

namespace kelo::base {

bool NarrowsToQuota(const CpuBudget& budget) {
  // A quota of 1.5 gives cpus 2, so a mask of 2 stays whole; an unknown mask, 0, never passes.
  return budget.quota > 0 && budget.affinity > budget.cpus;
}

std::vector<int> QuotaCpus(const std::vector<int>& mask, int current, size_t count) {
  const auto at = std::find(mask.begin(), mask.end(), current);
  const size_t start = at == mask.end() ? 0 : static_cast<size_t>(at - mask.begin());
  std::vector<int> cpus;
  for (size_t i = 0; i < std::min(count, mask.size()); ++i) {
    // The modulo wraps at the mask's end: from {2,3,9}, current 9 and count 2 give 9, 2.
    cpus.push_back(mask[(start + i) % mask.size()]);
  }
  return cpus;
}

std::string KeepOnQuotaCpus(const CpuBudget& budget) {
  if (!NarrowsToQuota(budget)) return "";
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return "";
  std::vector<int> mask;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) mask.push_back(cpu);
  }
  if (mask.empty()) return "";
  // If sched_getcpu fails, its -1 is in no mask and the run starts at the first CPU.
  const std::vector<int> cpus = QuotaCpus(mask, sched_getcpu(), budget.cpus);
  cpu_set_t narrow;
  CPU_ZERO(&narrow);
  std::string list;
  for (int cpu : cpus) {
    CPU_SET(cpu, &narrow);
    list += (list.empty() ? "" : ",") + std::to_string(cpu);
  }
  return sched_setaffinity(0, sizeof narrow, &narrow) == 0 ? list : "";
}

}  // namespace kelo::base
