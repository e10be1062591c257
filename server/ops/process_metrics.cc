/*
 * Registers metrics about the process itself, two set once at registration and the others computed
 * by functions that run at each scrape. The CPU and memory functions go through ReadProcStat,
 * which hands the text of /proc/self/stat to ParseProcStat; that parser takes its units as
 * arguments and opens no file, so it can be run on any line. A failed read travels up as an empty
 * optional or as -1 and ends as NaN in the scrape.
 */
#include "server/ops/process_metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <fstream>
#include <iterator>
#include <string>

#ifndef KELO_VERSION
#define KELO_VERSION "unknown"
#endif

namespace kelo::ops {

namespace {

// The next space-separated field of `rest`, which it then starts after.
std::string_view nextField(std::string_view* rest) {
  size_t begin = rest->find_first_not_of(' ');
  if (begin == std::string_view::npos) {
    *rest = {};
    // An empty field means that the text is used up; a run of spaces doesn't yield one.
    return {};
  }
  size_t end = rest->find(' ', begin);
  if (end == std::string_view::npos) end = rest->size();
  std::string_view field = rest->substr(begin, end - begin);
  // The space after the field stays in rest, and the next call skips it.
  rest->remove_prefix(end);
  return field;
}

bool parseNumber(std::string_view text, double* out) {
  unsigned long long value = 0;
  auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole field must be digits: from_chars alone would stop at the x of 10x0 and report 10.
  // For an unsigned type it takes no minus sign either.
  if (err != std::errc() || end != text.data() + text.size() || text.empty()) return false;
  *out = static_cast<double>(value);
  return true;
}

}  // namespace

std::optional<ProcStat> ParseProcStat(std::string_view line, long ticksPerSecond, long pageBytes) {
  // pid (comm) state ppid ... : after the ')' come fields 3 (state) onward;
  // utime and stime are fields 14 and 15, vsize 23 and rss 24.
  size_t close = line.rfind(')');
  if (close == std::string_view::npos || ticksPerSecond <= 0 || pageBytes <= 0) return std::nullopt;
  std::string_view rest = line.substr(close + 1);
  double utime = 0, stime = 0, vsize = 0, rss = 0;
  // Unwanted fields are stepped over one by one, since only its position tells what a field is.
  // Just the four wanted ones must be numbers; field 3 is a letter and others may be negative.
  for (int field = 3; field <= 24; ++field) {
    std::string_view text = nextField(&rest);
    if (text.empty()) return std::nullopt;
    double* into = field == 14   ? &utime
                   : field == 15 ? &stime
                   : field == 23 ? &vsize
                   : field == 24 ? &rss
                                 : nullptr;
    if (into != nullptr && !parseNumber(text, into)) return std::nullopt;
  }
  ProcStat stat;
  stat.cpuSeconds = (utime + stime) / static_cast<double>(ticksPerSecond);
  stat.virtualBytes = vsize;
  stat.residentBytes = rss * static_cast<double>(pageBytes);
  return stat;
}

std::optional<ProcStat> ReadProcStat() {
  std::ifstream in("/proc/self/stat");
  std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The iterators read the buffer directly and leave the stream's state alone, so this catches a
  // failed open. Text that came out empty is refused by the parser.
  if (!in.good() && !in.eof()) return std::nullopt;
  return ParseProcStat(line, sysconf(_SC_CLK_TCK), sysconf(_SC_PAGESIZE));
}

int CountOpenFds() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  // Entries are named by descriptor number, so the directory's own is recognized by its number as
  // text.
  const std::string own = std::to_string(dirfd(dir));
  int count = 0;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.' && own != entry->d_name) ++count;
  }
  closedir(dir);
  return count;
}

void AddProcessMetrics(Registry* registry) {
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  registry
      ->AddGauge("process_start_time_seconds", "Start time of the process since the Unix epoch.")
      ->Set(now);
  // The facts are in the labels and the value stays 1, so a query can join them to other series by
  // multiplying.
  registry
      ->AddGauge("kelo_build_info", "The build that runs: its source version and compiler.",
                 {{"version", KELO_VERSION}, {"compiler", "g++ " __VERSION__}})
      ->Set(1);

  // Names, types, units and help as Prometheus's client libraries write them.
  registry->AddCounterFunc("process_cpu_seconds_total",
                           "Total user and system CPU time spent in seconds.", [] {
                             // This function and the two memory ones each read /proc for
                             // themselves, so the figures of one scrape may be a moment apart. NaN
                             // marks a failed read, where 0 would look like a real value.
                             std::optional<ProcStat> stat = ReadProcStat();
                             return stat ? stat->cpuSeconds : std::nan("");
                           });
  registry->AddGaugeFunc("process_resident_memory_bytes", "Resident memory size in bytes.", [] {
    std::optional<ProcStat> stat = ReadProcStat();
    return stat ? stat->residentBytes : std::nan("");
  });
  registry->AddGaugeFunc("process_virtual_memory_bytes", "Virtual memory size in bytes.", [] {
    std::optional<ProcStat> stat = ReadProcStat();
    return stat ? stat->virtualBytes : std::nan("");
  });
  registry->AddGaugeFunc("process_open_fds", "Number of open file descriptors.", [] {
    int fds = CountOpenFds();
    return fds < 0 ? std::nan("") : static_cast<double>(fds);
  });
  registry->AddGaugeFunc("process_max_fds", "Maximum number of open file descriptors.", [] {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nan("");
    // The soft limit is the one that open() runs into. RLIM_INFINITY is a huge integer, so it is
    // turned into infinity and not exported as that number.
    return limit.rlim_cur == RLIM_INFINITY ? INFINITY : static_cast<double>(limit.rlim_cur);
  });
}

}  // namespace kelo::ops
