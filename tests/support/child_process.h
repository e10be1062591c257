// Child processes for end-to-end tests: long-running servers (the service,
// nginx) that are stopped and reaped when the test ends, and short commands
// (chromium) whose standard output the test reads.
#ifndef TESTS_SUPPORT_CHILD_PROCESS_H_
#define TESTS_SUPPORT_CHILD_PROCESS_H_

#include <sys/types.h>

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

// A process started from `argv` in the directory `cwd`, its standard output
// and standard error appended to the file `logPath`. The destructor stops it
// (SIGTERM, then SIGKILL after five seconds) and reaps it.
// Thread-safety: one owning thread.
class ChildProcess {
 public:
  // Throws std::runtime_error when the process can't be started.
  ChildProcess(const std::vector<std::string>& argv, const std::string& cwd,
               const std::string& logPath);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // True while the process has not exited.
  bool Running();

  // Stops and reaps the process now; later calls do nothing.
  void Stop();

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// A TCP port on 127.0.0.1 that was free a moment ago (bound to port 0 and
// read back). Another process may still take it: callers retry on failure.
int FreeTcpPort();

// True once 127.0.0.1:`port` accepts a connection, false after `timeoutMs`.
bool WaitForTcpPort(int port, int timeoutMs);

// True once the Unix-domain socket at `path` accepts a connection, false
// after `timeoutMs`.
bool WaitForUnixSocket(const std::string& path, int timeoutMs);

// The whole content of the file at `path`; empty if it can't be read.
std::string ReadFile(const std::string& path);

// Writes `content` to the file at `path`; throws std::runtime_error on failure.
void WriteFile(const std::string& path, const std::string& content);

}  // namespace testing_support

#endif  // TESTS_SUPPORT_CHILD_PROCESS_H_
