// Child processes for end-to-end tests: long-running servers (the service,
// nginx) that are stopped and reaped when the test ends, and short commands
// (chromium) whose standard output the test reads.
#ifndef TESTS_SUPPORT_CHILD_PROCESS_H_
#define TESTS_SUPPORT_CHILD_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

struct CommandResult {
  int exitCode = -1;   // the exit status; -1 if killed (also after a time-out)
  std::string output;  // everything written to standard output
};

// Runs `argv` (argv[0] looked up in PATH) with standard input from /dev/null,
// standard error discarded, and standard output captured. A command still
// running after `timeoutSeconds` is killed and reported with exitCode -1.
CommandResult RunCommand(const std::vector<std::string>& argv, int timeoutSeconds = 90);

// Where a child's standard streams go and what it finds in its environment.
struct ChildIo {
  std::string stdinPath = "/dev/null";
  std::string stdoutPath;        // truncated first
  std::string stderrPath;        // truncated first
  std::vector<std::string> env;  // "NAME=value" entries put before the inherited ones
};

// A process started from `argv` in the directory `cwd`, its standard output
// and standard error appended to the file `logPath` (or sent as `io` says).
// The destructor stops it (SIGTERM to its process group, then SIGKILL after
// five seconds) and reaps it.
// Thread-safety: one owning thread; separate objects may be used from
// separate threads.
class ChildProcess {
 public:
  // Throws std::runtime_error when the process can't be started.
  ChildProcess(const std::vector<std::string>& argv, const std::string& cwd,
               const std::string& logPath);
  ChildProcess(const std::vector<std::string>& argv, const std::string& cwd, const ChildIo& io);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // True while the process has not exited.
  bool Running();

  // The exit status (128 + the signal for a killed process) once the process
  // has ended, waiting at most `timeout`; none while it still runs.
  std::optional<int> Wait(std::chrono::milliseconds timeout);

  // Stops and reaps the process now; later calls do nothing.
  void Stop();

 private:
  void start(const std::vector<std::string>& argv, const std::string& cwd, const ChildIo& io,
             int outFlags);
  void reaped(int status);

  pid_t pid_ = -1;
  bool reaped_ = false;
  std::optional<int> status_;
};

// A TCP port on 127.0.0.1 that was free a moment ago, chosen below the
// kernel's ephemeral range so that no outgoing connection can take it.
// Another test may still bind it: callers retry on failure.
int FreeTcpPort();

// True once 127.0.0.1:`port` accepts a connection, false after `timeoutMs`.
bool WaitForTcpPort(int port, int timeoutMs);

// A connection to 127.0.0.1:`port` (close-on-exec), or -1 when it is
// refused or no socket is left. The caller owns the descriptor.
int ConnectLoopback(int port);

// True once the Unix-domain socket at `path` accepts a connection, false
// after `timeoutMs`.
bool WaitForUnixSocket(const std::string& path, int timeoutMs);

// The whole content of the file at `path`; empty if it can't be read.
std::string ReadFile(const std::string& path);

// Writes `content` to the file at `path`; throws std::runtime_error on failure.
void WriteFile(const std::string& path, const std::string& content);

// A field of /proc/<pid>/status in kB, such as VmHWM; -1 if it can't be read.
long StatusKb(pid_t pid, const std::string& field);

// The resident set of process `pid` in kB (VmRSS); -1 if it can't be read.
long ResidentKb(pid_t pid);

// Whether signals sent to process `pid` as a whole wait to be delivered
// (/proc/<pid>/status's ShdPnd): once none do, each has been acted on.
bool SignalsPending(pid_t pid);

}  // namespace testing_support

#endif  // TESTS_SUPPORT_CHILD_PROCESS_H_
