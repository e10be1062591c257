// What identifies the running process and what it uses: its start time, its
// build, and the standard process_* series that Prometheus's own client
// libraries export (CPU time, memory, descriptors), so that the usual
// dashboards and alerts work on this service unchanged.
#ifndef SERVER_OPS_PROCESS_METRICS_H_
#define SERVER_OPS_PROCESS_METRICS_H_

#include <optional>
#include <string_view>

#include "server/ops/metrics.h"

namespace kelo::ops {

// The figures of /proc/<pid>/stat that the process metrics need.
struct ProcStat {
  double cpuSeconds = 0;     // utime + stime
  double virtualBytes = 0;   // vsize
  double residentBytes = 0;  // rss, in pages times the page size
};

// Parses the one line of /proc/<pid>/stat, with `ticksPerSecond` (sysconf
// _SC_CLK_TCK) and `pageBytes` (sysconf _SC_PAGESIZE) to turn its units into
// seconds and bytes. The command name, field 2, may hold spaces and
// parentheses, so the fields are counted from the last ')'. None for a line
// that does not have them.
std::optional<ProcStat> ParseProcStat(std::string_view line, long ticksPerSecond, long pageBytes);

// The calling process's /proc/self/stat, parsed; none when it can't be read.
std::optional<ProcStat> ReadProcStat();

// Descriptors the calling process has open (the entries of /proc/self/fd,
// less the one this count opens); -1 when that can't be read.
int CountOpenFds();

// Registers process_start_time_seconds (the Unix time of this call, which
// start-up makes early), kelo_build_info{version,compiler}, always 1, and
// process_cpu_seconds_total, process_resident_memory_bytes,
// process_virtual_memory_bytes, process_open_fds and process_max_fds, read
// from /proc/self and the descriptor limit at every scrape (NaN when /proc
// can't be read).
void AddProcessMetrics(Registry* registry);

}  // namespace kelo::ops

#endif  // SERVER_OPS_PROCESS_METRICS_H_
