// Counting of the lyrics requests get: those composed for a request's own
// seed, and the fallback lines among everything served.
//
// Thread-safety: Served may be called from any number of threads at once.
#ifndef SERVER_OPS_LYRIC_METRICS_H_
#define SERVER_OPS_LYRIC_METRICS_H_

#include <cstdint>
#include <functional>

#include "server/lyric/lyric.h"
#include "server/ops/metrics.h"

namespace kelo::ops {

// The fallback lines (kFallbackLine, no source) in `lyric`.
uint64_t FallbackLines(const Lyric& lyric);

class LyricMetrics {
 public:
  // Registers kelo_lyrics_composed_total{kind="seeded"} and
  // kelo_fallback_lines_served_total in `registry`, which must outlive this.
  // The queued kind is the queue's own count; see AddQueued.
  explicit LyricMetrics(Registry* registry);

  // Registers kelo_lyrics_composed_total{kind="queued"}, read from `puts`
  // (the queue's count of lyrics put in) at every scrape.
  static void AddQueued(Registry* registry, std::function<double()> puts);

  // A request got `lyric`, composed for its own seed when `seeded`.
  void Served(const Lyric& lyric, bool seeded);

 private:
  Counter* seeded_;
  Counter* fallbackLines_;
};

}  // namespace kelo::ops

#endif  // SERVER_OPS_LYRIC_METRICS_H_
