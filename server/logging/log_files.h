// The log files: one per severity, opened at first need, buffered, rotated
// when they grow too large, each starting with a four-line header.
#ifndef SERVER_LOGGING_LOG_FILES_H_
#define SERVER_LOGGING_LOG_FILES_H_

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "server/logging/logger_flags.h"

namespace kelo::logging {

inline constexpr size_t kLogBufferSize = 262144;         // bytes held before a write
inline constexpr uint64_t kMaxLogFileSize = 1887436800;  // a file reaching this is rotated

struct LogFileSettings {
  std::string program;            // base name of the program file
  std::vector<std::string> dirs;  // where to create files, tried in order
  std::string host;               // host name up to its first dot
  std::string user;               // user name, backslashes already replaced
  uint64_t max_size = kMaxLogFileSize;
  size_t buffer_size = kLogBufferSize;
  std::function<std::time_t()> now = [] { return std::time(nullptr); };
};

// The directories to try: `log_dir` unless empty, then $TMPDIR, or "/tmp"
// when TMPDIR is unset or empty.
std::vector<std::string> LogDirectories(const std::string& log_dir);
// The host name up to its first dot, or "unknownhost".
std::string HostNameForLogs();
// The effective user's name with every backslash made an underscore, or
// "unknownuser".
std::string UserNameForLogs();

// Safe to call from any thread: one mutex serialises writes, flushes and rotation.
class LogFiles {
 public:
  // Called with the line that could not be written and the error's text,
  // when no file could be created for it (all open files flushed first, the
  // lock still held). The default writes both to standard error as
  // "<line>log: exiting because of error: <error>" and exits with status 2.
  using FailureHandler = std::function<void(std::string_view line, const std::string& error)>;

  explicit LogFiles(LogFileSettings settings, FailureHandler on_failure = nullptr);
  ~LogFiles();
  LogFiles(const LogFiles&) = delete;
  LogFiles& operator=(const LogFiles&) = delete;

  // Appends `line` (a whole formatted line) to the file of `severity`, first
  // opening it, and every lower severity's file not yet open, if needed.
  // Rotates the file first when the line would bring it to max_size or more.
  void Write(int severity, std::string_view line) EXCLUDES(mu_);

  // Appends `text` to every open file, highest severity first, with no
  // rotation; then flushes them. For the stack dumps of a fatal line.
  void AppendToOpenFiles(std::string_view text) EXCLUDES(mu_);

  void Flush(int severity) EXCLUDES(mu_);
  void FlushAll() EXCLUDES(mu_);

  // Bytes in the current file of `severity` (0 when none is open).
  uint64_t Size(int severity) EXCLUDES(mu_);
  // Path of the current file of `severity` ("" when none is open).
  std::string Path(int severity) EXCLUDES(mu_);

  // The file name for `severity` opened at local time `opened`.
  std::string FileName(int severity, const std::tm& opened) const;
  // The four header lines for a file opened at local time `opened`.
  std::string Header(const std::tm& opened) const;

 private:
  struct File;

  std::string createLocked(int severity) REQUIRES(mu_);
  std::string rotateLocked(int severity) REQUIRES(mu_);
  void flushLocked(File& file) REQUIRES(mu_);
  void failLocked(std::string_view line, const std::string& error) REQUIRES(mu_);

  const LogFileSettings settings_;
  const FailureHandler on_failure_;
  base::Mutex mu_;
  std::unique_ptr<File> files_[kNumSeverities] GUARDED_BY(mu_);
};

}  // namespace kelo::logging

#endif  // SERVER_LOGGING_LOG_FILES_H_
