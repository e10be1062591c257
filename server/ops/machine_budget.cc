#include "server/ops/machine_budget.h"

#include <algorithm>

namespace kelo::ops {

namespace {

constexpr uint64_t kMB = uint64_t{1} << 20;
// The service's working set outside the caches: the page template, the
// listeners, the archive's own index and block cache, and per CPU one
// serving and one composing thread with their stacks and heaps.
constexpr uint64_t kFixedBytes = 96 * kMB;
constexpr uint64_t kPerCpuBytes = 6 * kMB;
constexpr uint64_t kCardCacheBytes = 64 * kMB;

}  // namespace

CacheBudgets DefaultCacheBudgets(const base::MemoryLimit& limit, size_t cpus) {
  CacheBudgets b;
  if (!limit.fromCgroup()) {
    const uint64_t quarter = limit.physical == 0 ? 2048 * kMB : limit.physical / 4;
    b.lyricBytes = static_cast<size_t>(std::clamp<uint64_t>(quarter, 64 * kMB, uint64_t{1} << 40));
    b.cardBytes = kCardCacheBytes;
    return b;
  }
  const uint64_t reserved = kFixedBytes + kPerCpuBytes * cpus;
  const uint64_t room = limit.cgroup > reserved ? limit.cgroup - reserved : 0;
  // Two fifths of the room for the lyric cache, whose churn under misses
  // costs about as much again outside it (see the header), and a twentieth
  // for cards, which are read whole and rarely evicted.
  b.lyricBytes = static_cast<size_t>(room / 5 * 2);
  b.cardBytes = static_cast<size_t>(std::min(kCardCacheBytes, room / 20));
  return b;
}

void AddMachineMetrics(Registry* registry, const base::CpuBudget& cpus,
                       const base::MemoryLimit& memory) {
  const double chosen = static_cast<double>(cpus.cpus);
  const double affinity = static_cast<double>(cpus.affinity);
  const double quota = cpus.quota;
  registry->AddGaugeFunc("kelo_cpu_budget",
                         "CPUs the pools are sized for by default: the affinity mask cut to the "
                         "control group's CPU quota, rounded up.",
                         [chosen] { return chosen; });
  registry->AddGaugeFunc("kelo_cpu_affinity", "CPUs in the process's affinity mask.",
                         [affinity] { return affinity; });
  registry->AddGaugeFunc("kelo_cpu_quota", "CPUs the control group's quota allows; 0: none.",
                         [quota] { return quota; });
  const double bytes = static_cast<double>(memory.bytes());
  registry->AddGaugeFunc(
      "kelo_memory_limit_bytes",
      "Memory the process may use, which the caches' default budgets come from: the control "
      "group's limit or physical memory, whichever is smaller.",
      [bytes] { return bytes; }, {{"source", memory.fromCgroup() ? "cgroup" : "physical"}});
}

}  // namespace kelo::ops
