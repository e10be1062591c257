// What identifies the running process: its start time and its build.
#ifndef SERVER_OPS_PROCESS_METRICS_H_
#define SERVER_OPS_PROCESS_METRICS_H_

#include "server/ops/metrics.h"

namespace kelo::ops {

// Registers process_start_time_seconds (the Unix time of this call, which
// start-up makes early) and kelo_build_info{version,compiler}, always 1.
void AddProcessMetrics(Registry* registry);

}  // namespace kelo::ops

#endif  // SERVER_OPS_PROCESS_METRICS_H_
