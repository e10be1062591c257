// What the service takes of the machine it is given by default: the read
// caches' budgets from the memory the process may use, and the metrics and
// log line that say what they were derived from, beside the CPUs that size
// its pools (base/cpu_budget.h).
//
// Under a control group's memory limit the caches get a share of what is
// left once the service's own working set is set aside, since everything
// the process holds counts against the limit, and past it the kernel kills
// it. The working set outside the budget is neither small nor fixed: each
// serving or composing thread keeps an allocator heap of its own, a cache
// that evicts frees its entries in other threads' heaps, which keep pages
// half used, and the misses that follow read whole songs into buffers of
// their own. Over the 20,000-song archive with a budget of 95 MB, 30 threads
// and all requests missing, the process held about 2.2 times the budget
// plus about 100 MB; the share below keeps that under the limit.
// Without a limit the lyric cache takes a quarter of physical memory, which
// holds a whole archive of a hundred thousand songs on a machine of 8 GB.
// The budgets are bounds, not allocations: a cache takes what the archive
// needs.
//
// Thread-safety: functions of their arguments.
#ifndef SERVER_OPS_MACHINE_BUDGET_H_
#define SERVER_OPS_MACHINE_BUDGET_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/cpu_budget.h"
#include "base/memory_limit.h"
#include "server/ops/metrics.h"

namespace kelo::ops {

struct CacheBudgets {
  size_t lyricBytes = 0;
  size_t cardBytes = 0;
};

// The default budgets for a process within `limit` whose pools are sized
// for `cpus` CPUs.
CacheBudgets DefaultCacheBudgets(const base::MemoryLimit& limit, size_t cpus);

// kelo_cpu_budget (with the affinity and quota it came from) and
// kelo_memory_limit_bytes{source="cgroup"|"physical"}, fixed at start.
void AddMachineMetrics(Registry* registry, const base::CpuBudget& cpus,
                       const base::MemoryLimit& memory);

}  // namespace kelo::ops

#endif  // SERVER_OPS_MACHINE_BUDGET_H_
