// The service's levelled logger: glog's LOG(INFO/WARNING/ERROR/FATAL) macros,
// with lines, files, options and exit statuses of our own.
//
//   kelo::flags::FlagSet flags(argv[0]);
//   kelo::logging::DeclareFlags(flags);   // before the program's own options
//   ... declare the program's options ...
//   flags.ParseOrExit(argc, argv);
//   kelo::logging::Start(argv[0]);
//   LOG(INFO) << "Starting...";
//
// A line reads "Lmmdd hh:mm:ss.uuuuuu ppppp file:line] msg\n" (L the severity
// letter, ppppp the last 5 digits of the process id). With -logtostderr it
// goes to standard error only; otherwise to standard error when
// -alsologtostderr is set or its severity is at least -stderrthreshold, and
// to the log file of its severity and of every lower one. A FATAL line ends
// the process with exit status 255 after writing stacks and flushing the
// files; a log file that cannot be created ends it with status 2.
#ifndef SERVER_LOGGING_LOGGING_H_
#define SERVER_LOGGING_LOGGING_H_

#include <cstdint>

#include <glog/logging.h>

#include "server/flags/flag_set.h"

namespace kelo::logging {

// Declares logtostderr, alsologtostderr, v, stderrthreshold, vmodule,
// log_backtrace_at and log_dir on `flags`, which must outlive the process's
// logging. Call once, before Start.
void DeclareFlags(flags::FlagSet& flags);

// Applies the parsed options and starts the logger for the program at
// `argv0` (its base name names the log files). Call once, after parsing and
// before any LOG; a second call does nothing.
void Start(const char* argv0);

// Writes out what the log files hold in their buffers. Safe from any thread.
void Flush();

// For tests: rotate log files when a write would bring one to `bytes` or
// more, instead of 1800 MiB. Call before Start.
void SetMaxFileSizeForTesting(uint64_t bytes);

}  // namespace kelo::logging

#endif  // SERVER_LOGGING_LOGGING_H_
