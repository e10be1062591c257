// The read cache's figures as metrics, for any cache whose stats() gives a
// record with the fields hits, misses, evictions, entries, bytes and budget
// (numbers). Taken by shape rather than by type, so that counting does not
// tie this folder to the cache.
#ifndef SERVER_OPS_CACHE_METRICS_H_
#define SERVER_OPS_CACHE_METRICS_H_

#include <string>

#include "server/ops/metrics.h"

namespace kelo::ops {

// Registers kelo_lyric_cache_{hits,misses,evictions}_total (counters) and
// kelo_lyric_cache_{entries,bytes,budget_bytes} (gauges), each read through
// `stats()` at every scrape. `stats` must be safe to call from the scraping
// thread and stay callable as long as `registry`.
template <typename StatsFn>
void AddCacheMetrics(Registry* registry, StatsFn stats) {
  const std::string prefix = "kelo_lyric_cache_";
  registry->AddCounterFunc(prefix + "hits_total", "Lyric text reads answered from the cache.",
                           [stats] { return static_cast<double>(stats().hits); });
  registry->AddCounterFunc(prefix + "misses_total", "Lyric text reads that went to the archive.",
                           [stats] { return static_cast<double>(stats().misses); });
  registry->AddCounterFunc(prefix + "evictions_total",
                           "Entries dropped from the cache to stay within its budget.",
                           [stats] { return static_cast<double>(stats().evictions); });
  registry->AddGaugeFunc(prefix + "entries", "Entries in the cache.",
                         [stats] { return static_cast<double>(stats().entries); });
  registry->AddGaugeFunc(prefix + "bytes", "Bytes the cache holds.",
                         [stats] { return static_cast<double>(stats().bytes); });
  registry->AddGaugeFunc(prefix + "budget_bytes", "The most bytes the cache may hold.",
                         [stats] { return static_cast<double>(stats().budget); });
}

}  // namespace kelo::ops

#endif  // SERVER_OPS_CACHE_METRICS_H_
