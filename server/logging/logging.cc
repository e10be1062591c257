#include "server/logging/logging.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <thread>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "server/logging/line_prefix.h"
#include "server/logging/log_files.h"
#include "server/logging/logger_flags.h"
#include "server/logging/stack_dump.h"

namespace kelo::logging {
namespace {

constexpr auto kFlushInterval = std::chrono::seconds(30);
constexpr auto kFatalFlushLimit = std::chrono::seconds(10);

// The option values, owned by the FlagSet given to DeclareFlags.
struct Options {
  bool* logtostderr = nullptr;
  bool* alsologtostderr = nullptr;
  int64_t* v = nullptr;
  SeverityValue* stderrthreshold = nullptr;
  VmoduleValue* vmodule = nullptr;
  BacktraceAtValue* backtrace_at = nullptr;
  std::string* log_dir = nullptr;
};
Options g_options;

uint64_t g_max_file_size = kMaxLogFileSize;
// Set once by Start, then read-only; never destroyed, because the flush
// thread and exit handlers may still use it while the process ends.
LogFiles* g_files = nullptr;
bool g_to_stderr_only = false;
std::string g_backtrace_file;
int g_backtrace_line = 0;

// glog's side of one severity's files: glog hands each formatted line to the
// logger of its severity and of every lower one, in that order. Safe from any
// thread; LogFiles serialises.
class SeverityLogger : public google::base::Logger {
 public:
  SeverityLogger(LogFiles* files, int severity) : files_(files), severity_(severity) {}

  void Write(bool /*force_flush*/, time_t /*timestamp*/, const char* message,
             size_t message_len) override {
    // An empty write is glog asking for a flush after a FATAL line. Other
    // flush requests are not honoured: files are flushed every 30 seconds,
    // when the buffer fills, on FATAL and at exit.
    if (message_len == 0) {
      files_->Flush(severity_);
      return;
    }
    files_->Write(severity_, std::string_view(message, message_len));
  }
  void Flush() override { files_->Flush(severity_); }
  google::uint32 LogSize() override {
    uint64_t size = files_->Size(severity_);
    return static_cast<google::uint32>(
        std::min<uint64_t>(size, std::numeric_limits<google::uint32>::max()));
  }

 private:
  LogFiles* const files_;
  const int severity_;
};

// glog appends one space and the message after what this writes.
void writePrefix(std::ostream& s, const google::LogMessageInfo& info, void* /*data*/) {
  std::string prefix = FormatPrefix(info.severity[0], info.time.tm(), info.time.usec(),
                                    static_cast<long>(::getpid()), info.filename, info.line_number);
  s << prefix;
  if (g_backtrace_line > 0 && info.line_number == g_backtrace_line &&
      g_backtrace_file == info.filename) {
    // The stack goes between a first head and the message under a second
    // one, so that every line that starts a log entry keeps its head.
    s << ' ' << CurrentThreadStack(2) << prefix;
  }
}

// Writes out the files' buffers every kFlushInterval on a thread of its own
// until it is destroyed, which ends and joins that thread. Made once by
// Start and destroyed when the process exits normally; a FATAL line or a
// log file that cannot be made ends the process without destructors.
class PeriodicFlush {
 public:
  explicit PeriodicFlush(LogFiles* files) : thread_([this, files] { run(files); }) {}
  ~PeriodicFlush() {
    {
      base::MutexLock lock(&mu_);
      done_ = true;
      changed_.SignalAll();
    }
    thread_.join();
  }
  PeriodicFlush(const PeriodicFlush&) = delete;
  PeriodicFlush& operator=(const PeriodicFlush&) = delete;

 private:
  void run(LogFiles* files) {
    base::MutexLock lock(&mu_);
    for (;;) {
      const auto next = std::chrono::steady_clock::now() + kFlushInterval;
      while (!done_ && changed_.WaitUntil(&mu_, next)) {
      }
      if (done_) return;
      lock.Unlock();
      files->FlushAll();
      lock.Lock();
    }
  }

  base::Mutex mu_;
  base::CondVar changed_;
  bool done_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};
std::unique_ptr<PeriodicFlush> g_periodic_flush;

// Shared by a fatal line's thread and the one it leaves to flush the files,
// which may outlive it.
struct FlushState {
  base::Mutex mu;
  base::CondVar changed;
  bool done GUARDED_BY(mu) = false;
};

// glog takes a function typed with the attribute form (clang does not count
// [[noreturn]] as part of the type).
__attribute__((noreturn)) void onFatal() {
  if (!g_to_stderr_only) {
    std::string stack = CurrentThreadStack(1);
    (void)!::write(STDERR_FILENO, stack.data(), stack.size());
    if (g_files != nullptr) {
      std::string stacks = AllThreadStacks(1);
      // Flushing may block on a slow disk; give it a bounded time. The
      // thread that flushes is left behind, not joined, when that time runs
      // out: the process ends right after, and joining could wait on the
      // disk for good.
      const auto deadline = std::chrono::steady_clock::now() + kFatalFlushLimit;
      auto state = std::make_shared<FlushState>();
      std::thread([state, stacks = std::move(stacks)] {
        g_files->AppendToOpenFiles(stacks);
        g_files->FlushAll();
        FlushState& s = *state;
        base::MutexLock lock(&s.mu);
        s.done = true;
        s.changed.SignalAll();
      }).detach();
      FlushState& s = *state;
      base::MutexLock lock(&s.mu);
      while (!s.done && s.changed.WaitUntil(&s.mu, deadline)) {
      }
    }
  }
  // Not exit(): the other threads still run, and the destructors and exit
  // handlers it would run (the files' flush among them) would race them or
  // wait on locks they hold. The files are flushed above.
  ::_exit(255);
}

// glog writes "*** Check failure stack trace: ***" to standard error before
// it calls the failure function: a heading for a failed CHECK's stack that,
// under a FATAL line such as "Cannot start http server: ...", reads as a
// crash, and with -logtostderr heads no stack at all. A sink is waited for
// after each line and before glog goes on to end the process, so this one
// ends it there, as onFatal does, on the thread that logged the line.
class FatalSink : public google::LogSink {
 public:
  void send(google::LogSeverity severity, const char* /*full_filename*/,
            const char* /*base_filename*/, int /*line*/, const google::LogMessageTime& /*time*/,
            const char* /*message*/, size_t /*message_len*/) override {
    if (severity == google::GLOG_FATAL) fatal_ = true;
  }
  void WaitTillSent() override {
    if (fatal_) onFatal();
  }

 private:
  static thread_local bool fatal_;
};
thread_local bool FatalSink::fatal_ = false;

// The flush thread ends before the files' last flush, at the first exit
// handler to run.
void flushAtExit() {
  g_periodic_flush.reset();
  if (g_files != nullptr) g_files->FlushAll();
}

std::string baseName(const char* path) {
  std::string p = path != nullptr ? path : "";
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

}  // namespace

void DeclareFlags(flags::FlagSet& flags) {
  g_options.logtostderr =
      flags.Bool("logtostderr", false, "log to standard error instead of files");
  g_options.alsologtostderr =
      flags.Bool("alsologtostderr", false, "log to standard error as well as files");
  g_options.v = flags.Int64("v", 0, "log level for V logs");
  g_options.stderrthreshold = static_cast<SeverityValue*>(
      flags.Var(std::make_unique<SeverityValue>(kError), "stderrthreshold",
                "logs at or above this threshold go to stderr"));
  g_options.vmodule = static_cast<VmoduleValue*>(
      flags.Var(std::make_unique<VmoduleValue>(), "vmodule",
                "comma-separated list of pattern=N settings for file-filtered logging"));
  g_options.backtrace_at = static_cast<BacktraceAtValue*>(
      flags.Var(std::make_unique<BacktraceAtValue>(), "log_backtrace_at",
                "when logging hits line file:N, emit a stack trace"));
  g_options.log_dir =
      flags.String("log_dir", "", "If non-empty, write log files in this directory");
}

void SetMaxFileSizeForTesting(uint64_t bytes) { g_max_file_size = bytes; }

void Start(const char* argv0) {
  static std::once_flag once;
  std::call_once(once, [argv0] {
    const bool declared = g_options.logtostderr != nullptr;
    g_to_stderr_only = declared && *g_options.logtostderr;
    FLAGS_logtostderr = g_to_stderr_only;
    FLAGS_alsologtostderr = declared && *g_options.alsologtostderr;
    FLAGS_stderrthreshold = declared ? g_options.stderrthreshold->get() : kError;
    int64_t v = declared ? *g_options.v : 0;
    FLAGS_v = static_cast<google::int32>(std::clamp<int64_t>(
        v, std::numeric_limits<google::int32>::min(), std::numeric_limits<google::int32>::max()));
    FLAGS_vmodule = declared ? g_options.vmodule->get() : "";
    if (declared && g_options.backtrace_at->IsSet()) {
      g_backtrace_file = g_options.backtrace_at->file();
      g_backtrace_line = g_options.backtrace_at->line();
    }
    FLAGS_logtostdout = false;
    FLAGS_colorlogtostderr = false;
    FLAGS_log_prefix = true;
    FLAGS_log_utc_time = false;
    FLAGS_minloglevel = 0;

    PrepareStackDumps();
    google::InitGoogleLogging(argv0, &writePrefix, nullptr);
    google::InstallFailureFunction(&onFatal);
    google::AddLogSink(new FatalSink);

    LogFileSettings settings;
    settings.program = baseName(argv0);
    settings.dirs = LogDirectories(declared ? *g_options.log_dir : "");
    settings.host = HostNameForLogs();
    settings.user = UserNameForLogs();
    settings.max_size = g_max_file_size;
    g_files = new LogFiles(std::move(settings));
    for (int s = 0; s < kNumSeverities; ++s) {
      google::base::SetLogger(s, new SeverityLogger(g_files, s));
    }

    g_periodic_flush = std::make_unique<PeriodicFlush>(g_files);
    std::atexit(flushAtExit);
  });
}

void Flush() {
  if (g_files != nullptr) g_files->FlushAll();
}

}  // namespace kelo::logging
