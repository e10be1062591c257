/*
 * Turns severity-tagged lines into files on disk. A line enters through Write, which makes sure
 * its file exists, rotates a full one, and then either buffers the line or writes it straight out.
 * The other public calls flush, append to or query the same per-severity slots. One mutex covers
 * these slots, and the private methods ending in Locked run with it already held. Failing to
 * create a file goes to the failure handler, while a failed write to an open file is only reported
 * on standard error.
 */
#include "server/logging/log_files.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace kelo::logging {
namespace {

// The compiler and platform named in each file's header, fixed at build time.
#if defined(__clang__)
#define KELO_COMPILER_NAME "clang"
#define KELO_COMPILER_VERSION __clang_version__
#elif defined(__GNUC__)
#define KELO_COMPILER_NAME "gcc"
#define KELO_COMPILER_VERSION __VERSION__
#else
#define KELO_COMPILER_NAME "unknown"
#define KELO_COMPILER_VERSION "unknown"
#endif

#if defined(__linux__)
constexpr char kOs[] = "linux";
#elif defined(__APPLE__)
constexpr char kOs[] = "darwin";
#else
constexpr char kOs[] = "unknown";
#endif

#if defined(__x86_64__)
constexpr char kArch[] = "amd64";
#elif defined(__aarch64__)
constexpr char kArch[] = "arm64";
#elif defined(__i386__)
constexpr char kArch[] = "386";
#elif defined(__arm__)
constexpr char kArch[] = "arm";
#else
constexpr char kArch[] = "unknown";
#endif

// Writes all of `data`, retrying short writes. Returns 0 or an errno value.
int writeAll(int fd, std::string_view data) {
  // A short write just shortens the view: if 4 of 10 bytes go out, the next pass sends the other
  // 6. EINTR retries with nothing removed.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

std::tm localTime(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

}  // namespace

// One open log file. The destructor closes the descriptor but does not write out `buffer`, so the
// owner must flush before letting go of it.
struct LogFiles::File {
  int fd = -1;
  std::string path;
  std::string buffer;
  uint64_t bytes = 0;  // written to the file or waiting in `buffer`
  // Limits the standard error report to one per file; a rotated file starts with a new flag.
  bool write_failed = false;

  ~File() {
    if (fd >= 0) ::close(fd);
  }
};

std::vector<std::string> LogDirectories(const std::string& log_dir) {
  std::vector<std::string> dirs;
  if (!log_dir.empty()) dirs.push_back(log_dir);
  const char* tmp = std::getenv("TMPDIR");
  dirs.push_back(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp");
  return dirs;
}

std::string HostNameForLogs() {
  char name[256] = {};
  // The zeroed array and the length one short of its size keep the name terminated even if
  // gethostname cuts it off.
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "unknownhost";
  std::string host = name;
  return host.substr(0, host.find('.'));
}

std::string UserNameForLogs() {
  std::string user;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system states no limit, hence the fallback size.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  // getpwuid_r returns 0 with `found` null when the user has no entry, so both are checked. The
  // name points into `buf` and is copied out before that is freed.
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_name != nullptr && found->pw_name[0] != '\0') {
    user = found->pw_name;
  } else {
    return "unknownuser";
  }
  for (char& c : user) {
    if (c == '\\') c = '_';
  }
  return user;
}

LogFiles::LogFiles(LogFileSettings settings, FailureHandler on_failure)
    : settings_(std::move(settings)), on_failure_(std::move(on_failure)) {}

LogFiles::~LogFiles() { FlushAll(); }

std::string LogFiles::FileName(int severity, const std::tm& opened) const {
  char stamp[32];
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 print as 202401.
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02d-%02d%02d%02d", opened.tm_year + 1900,
                opened.tm_mon + 1, opened.tm_mday, opened.tm_hour, opened.tm_min, opened.tm_sec);
  return settings_.program + "." + settings_.host + "." + settings_.user + ".log." +
         SeverityName(severity) + "." + stamp + "." + std::to_string(::getpid());
}

std::string LogFiles::Header(const std::tm& opened) const {
  char created[64];
  std::snprintf(created, sizeof created, "%04d/%02d/%02d %02d:%02d:%02d", opened.tm_year + 1900,
                opened.tm_mon + 1, opened.tm_mday, opened.tm_hour, opened.tm_min, opened.tm_sec);
  // The compiler macros are joined by the preprocessor's literal concatenation, so each must
  // expand to a string literal.
  return std::string("Log file created at: ") + created + "\n" +
         "Running on machine: " + settings_.host + "\n" +
         "Binary: Built with " KELO_COMPILER_NAME " " KELO_COMPILER_VERSION " for " + kOs + "/" +
         kArch + "\n" + "Log line format: [IWEF]mmdd hh:mm:ss.uuuuuu threadid file:line] msg\n";
}

// Returns an empty string on success, otherwise the error from the last directory tried. The slot
// in `files_` is filled only once the header is written.
std::string LogFiles::createLocked(int severity) {
  std::string last_error = "no directory to create it in";
  for (const std::string& dir : settings_.dirs) {
    std::time_t opened = settings_.now();
    std::string name = FileName(severity, localTime(opened));
    std::string path = dir + "/" + name;
    // O_EXCL|O_NOFOLLOW: never write through a link planted in a shared
    // temporary directory, and never truncate an existing log. The name
    // carries the second of opening, so a rotation within the same second
    // waits for the next second rather than overwrite the file just closed.
    int fd = -1;
    // Only EEXIST is retried: up to 30 sleeps of 50 ms, about 1.5 seconds, which is enough for the
    // stamp to reach a new second. The lock is held meanwhile, so other logging threads wait.
    for (int attempt = 0;; ++attempt) {
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
      if (fd >= 0 || errno != EEXIST || attempt == 30) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      opened = settings_.now();
      name = FileName(severity, localTime(opened));
      path = dir + "/" + name;
    }
    if (fd < 0) {
      last_error = "open " + path + ": " + std::strerror(errno);
      continue;
    }
    auto file = std::make_unique<File>();
    file->fd = fd;
    file->path = path;
    file->buffer.reserve(settings_.buffer_size);
    std::string header = Header(localTime(opened));
    if (int err = writeAll(fd, header); err != 0) {
      last_error = "write " + path + ": " + std::strerror(err);
      // Leaving this pass destroys `file`, which closes the descriptor, and the next directory is
      // tried.
      continue;
    }
    file->bytes = header.size();
    std::string link = dir + "/" + settings_.program + "." + SeverityName(severity);
    ::unlink(link.c_str());
    // The old link is removed first because symlink fails on an existing name. The target is a
    // bare file name, resolved relative to the link's own directory.
    if (::symlink(name.c_str(), link.c_str()) != 0) {
      // A missing link costs only convenience.
    }
    files_[severity] = std::move(file);
    return "";
  }
  return "log: cannot create log: " + last_error;
}

// Needs an open file in the slot. The flush comes first because reset() would discard buffered
// lines. If creation fails the slot stays empty, and the next Write tries again.
std::string LogFiles::rotateLocked(int severity) {
  flushLocked(*files_[severity]);
  files_[severity].reset();
  return createLocked(severity);
}

void LogFiles::flushLocked(File& file) {
  if (file.buffer.empty()) return;
  int err = writeAll(file.fd, file.buffer);
  // Cleared even after a failed write: those lines are lost, but the buffer cannot grow without
  // bound on a full disk.
  file.buffer.clear();
  if (err != 0 && !file.write_failed) {
    file.write_failed = true;
    std::fprintf(stderr, "log: cannot write %s: %s\n", file.path.c_str(), std::strerror(err));
  }
}

void LogFiles::failLocked(std::string_view line, const std::string& error) {
  for (auto& file : files_) {
    if (file) flushLocked(*file);
  }
  if (on_failure_) {
    // If the handler returns, Write returns too and the line is dropped from the files.
    on_failure_(line, error);
    return;
  }
  std::string out(line);
  out += "log: exiting because of error: " + error + "\n";
  writeAll(STDERR_FILENO, out);
  // _exit does not flush stdio, so pending standard output is pushed out here.
  std::fflush(stdout);
  // _exit: exit handlers would flush these files again and need the lock we
  // hold, and the destructors exit() runs would race the threads still
  // running. Status 2 is what callers see of a logger that cannot log.
  ::_exit(2);
}

void LogFiles::Write(int severity, std::string_view line) {
  if (severity < 0 || severity >= kNumSeverities) return;
  base::MutexLock lock(&mu_);
  if (!files_[severity]) {
    // Goes from the line's severity down to 0: a first ERROR line opens ERROR, WARNING and INFO,
    // skipping those already open.
    for (int s = severity; s >= 0; --s) {
      if (files_[s]) continue;
      if (std::string err = createLocked(s); !err.empty()) return failLocked(line, err);
    }
  }
  // With max_size 1000, a file at 900 bytes rotates before a 100-byte line. The new file is not
  // checked again, so a line larger than the limit is still written.
  if (files_[severity]->bytes + line.size() >= settings_.max_size) {
    if (std::string err = rotateLocked(severity); !err.empty()) return failLocked(line, err);
  }
  File& file = *files_[severity];
  file.bytes += line.size();
  if (file.buffer.size() + line.size() > settings_.buffer_size) flushLocked(file);
  // A line this large bypasses the buffer. Order holds, because any buffered text would have made
  // the sum above exceed buffer_size and been flushed already.
  if (line.size() >= settings_.buffer_size) {
    if (int err = writeAll(file.fd, line); err != 0 && !file.write_failed) {
      file.write_failed = true;
      std::fprintf(stderr, "log: cannot write %s: %s\n", file.path.c_str(), std::strerror(err));
    }
    return;
  }
  file.buffer.append(line);
}

void LogFiles::AppendToOpenFiles(std::string_view text) {
  base::MutexLock lock(&mu_);
  for (int s = kNumSeverities - 1; s >= 0; --s) {
    if (!files_[s]) continue;
    // Buffered lines go out first so that `text`, written directly, lands after them.
    flushLocked(*files_[s]);
    files_[s]->bytes += text.size();
    writeAll(files_[s]->fd, text);
  }
}

void LogFiles::Flush(int severity) {
  if (severity < 0 || severity >= kNumSeverities) return;
  base::MutexLock lock(&mu_);
  if (files_[severity]) flushLocked(*files_[severity]);
}

void LogFiles::FlushAll() {
  base::MutexLock lock(&mu_);
  for (auto& file : files_) {
    if (file) flushLocked(*file);
  }
}

uint64_t LogFiles::Size(int severity) {
  if (severity < 0 || severity >= kNumSeverities) return 0;
  base::MutexLock lock(&mu_);
  // Includes bytes still waiting in the buffer, so it can exceed the size on disk.
  return files_[severity] ? files_[severity]->bytes : 0;
}

std::string LogFiles::Path(int severity) {
  if (severity < 0 || severity >= kNumSeverities) return "";
  base::MutexLock lock(&mu_);
  return files_[severity] ? files_[severity]->path : "";
}

}  // namespace kelo::logging
