#include "base/cpu_budget.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <thread>
#include <vector>

namespace kelo::base {

namespace {

// The CPUs of the calling thread's affinity mask; 0 when it cannot be read.
// The mask is sized for more CPUs than a fixed cpu_set_t holds, should the
// host have them.
size_t affinityCount() {
  for (size_t cpus = 1024; cpus <= (size_t{1} << 16); cpus *= 4) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) return 0;
    const size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    const int rc = sched_getaffinity(0, size, set);
    const int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    if (rc == 0) return static_cast<size_t>(count);
    if (errno != EINVAL) return 0;
  }
  return 0;
}

}  // namespace

std::string CpuBudget::Describe() const {
  char text[64];
  std::string out = std::to_string(cpus) + (cpus == 1 ? " CPU (" : " CPUs (");
  out += affinity == 0 ? "affinity mask unknown" : "affinity mask " + std::to_string(affinity);
  if (quota > 0) {
    snprintf(text, sizeof text, ", CPU quota %.2f from ", quota);
    out += text + quotaFile;
  } else {
    out += ", no CPU quota";
  }
  return out + ")";
}

CpuBudget FindCpuBudget(const CgroupPlace& place, size_t affinity) {
  CpuBudget b;
  b.affinity = affinity;
  const CgroupCpuLimit limit = FindCgroupCpuLimit(place);
  b.quota = limit.cpus;
  b.quotaFile = limit.file;
  size_t cpus = affinity != 0 ? affinity : std::max(1u, std::thread::hardware_concurrency());
  if (b.quota > 0) {
    // A quota of 1.2 CPUs lets two threads run a part of the time each; the
    // second is worth having. The epsilon keeps 2.0000001 at 2.
    const double up = std::ceil(b.quota - 1e-6);
    cpus = std::min(cpus, static_cast<size_t>(std::max(1.0, up)));
  }
  b.cpus = std::max<size_t>(1, cpus);
  return b;
}

const CpuBudget& ProcessCpuBudget() {
  static const CpuBudget budget = FindCpuBudget(ProcessCgroupPlace(), affinityCount());
  return budget;
}

size_t DefaultThreadCount() { return ProcessCpuBudget().cpus; }

}  // namespace kelo::base
