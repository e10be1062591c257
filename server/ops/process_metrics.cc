#include "server/ops/process_metrics.h"

#include <chrono>

#ifndef KELO_VERSION
#define KELO_VERSION "unknown"
#endif

namespace kelo::ops {

void AddProcessMetrics(Registry* registry) {
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  registry
      ->AddGauge("process_start_time_seconds", "Start time of the process since the Unix epoch.")
      ->Set(now);
  registry
      ->AddGauge("kelo_build_info", "The build that runs: its source version and compiler.",
                 {{"version", KELO_VERSION}, {"compiler", "g++ " __VERSION__}})
      ->Set(1);
}

}  // namespace kelo::ops
