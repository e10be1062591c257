/*
 * Starts programs for tests with fork and exec, probes ports and sockets until they accept, and
 * reads process state from /proc. Each child leads a process group numbered by its pid, so a kill
 * of the negative pid also reaches helpers that stay in the group. RunCommand starts, reads, kills
 * and reaps in one call, while ChildProcess spreads this over its lifetime. It records the end in
 * reaped_ and status_, and Stop and Wait check reaped_ before they use the pid.
 */
#include "tests/support/child_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/wait_until.h"

namespace testing_support {
namespace {

using Clock = std::chrono::steady_clock;

// The pointers borrow from argv's strings, so argv must stay alive and unchanged until exec; the
// closing null marks the end of the list for it.
std::vector<char*> argvPointers(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const std::string& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

// Waits up to `timeout` for `pid` to exit; true (and *status set) if it did.
bool waitWithin(pid_t pid, Clock::duration timeout, int* status) {
  return WaitUntil(
      [&] {
        pid_t r = waitpid(pid, status, WNOHANG);
        return r == pid || (r < 0 && errno == ECHILD);
      },
      std::chrono::duration_cast<std::chrono::milliseconds>(timeout),
      std::chrono::milliseconds(20));
}

bool connectOnce(int family, const sockaddr* addr, socklen_t len) {
  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = connect(fd, addr, len) == 0;
  close(fd);
  return ok;
}

template <typename F>
bool pollUntil(int timeoutMs, F&& ready) {
  return WaitUntil(ready, std::chrono::milliseconds(timeoutMs), std::chrono::milliseconds(25));
}

}  // namespace

CommandResult RunCommand(const std::vector<std::string>& argv, int timeoutSeconds) {
  CommandResult result;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return result;
  std::vector<char*> args = argvPointers(argv);
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return result;
  }
  if (pid == 0) {
    // Its own process group, so a browser's helper processes go with it.
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 2);
    // dup2 leaves the copy without close-on-exec, so descriptor 1 survives execvp while the pipe's
    // own descriptors close.
    dup2(fds[1], 1);
    execvp(args[0], args.data());
    _exit(127);
  }
  // Set on both sides of the fork, so that the group exists before the parent signals it,
  // whichever process runs first.
  setpgid(pid, pid);
  // While the parent held a write end, read would never report end of file.
  close(fds[1]);
  const auto deadline = Clock::now() + std::chrono::seconds(timeoutSeconds);
  bool timedOut = false;
  char buf[65536];
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    int n = poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    ssize_t got = read(fds[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    // End of file comes when the last holder of the write end closes it, so a helper that keeps
    // standard output open holds the loop until the deadline.
    if (got <= 0) break;
    result.output.append(buf, static_cast<size_t>(got));
  }
  close(fds[0]);
  if (timedOut) kill(-pid, SIGKILL);
  int status = 0;
  // A command may close its output and run on; it gets ten more seconds. After a time-out above,
  // this reaps the process just killed.
  if (!waitWithin(pid, std::chrono::seconds(10), &status)) {
    kill(-pid, SIGKILL);
    waitpid(pid, &status, 0);
    timedOut = true;
  }
  // Helpers that outlived the main process would otherwise linger.
  kill(-pid, SIGKILL);
  if (!timedOut && WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  return result;
}

namespace {

// An open descriptor, closed when this goes.
struct OwnedFd {
  int fd = -1;
  ~OwnedFd() {
    if (fd >= 0) close(fd);
  }
};

int openOrThrow(const std::string& path, int flags) {
  int fd = open(path.c_str(), flags | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot open " + path + ": " + strerror(errno));
  return fd;
}

int statusCode(int status) {
  // Exit status 3 gives 3; death by SIGKILL (9) gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& cwd,
                           const std::string& logPath) {
  ChildIo io;
  io.stdoutPath = io.stderrPath = logPath;
  // Both streams open the same file separately; with O_APPEND each write goes to its current end,
  // so neither overwrites the other and an earlier run's log is kept.
  start(argv, cwd, io, O_WRONLY | O_CREAT | O_APPEND);
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& cwd,
                           const ChildIo& io) {
  // Without O_APPEND each stream has its own offset, so the two paths must not name one regular
  // file, or the streams would overwrite each other.
  start(argv, cwd, io, O_WRONLY | O_CREAT | O_TRUNC);
}

void ChildProcess::start(const std::vector<std::string>& argv, const std::string& cwd,
                         const ChildIo& io, int outFlags) {
  // Everything the child needs is made before fork: other threads of the
  // test may hold locks (the allocator's) that the child would never see
  // released.
  std::vector<char*> args = argvPointers(argv);
  std::vector<char*> envp;
  for (const std::string& e : io.env) envp.push_back(const_cast<char*>(e.c_str()));
  // getenv takes the first match, so an entry of io.env hides an inherited one of the same name.
  // The search for argv[0] still uses the parent's PATH.
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  envp.push_back(nullptr);
  // Opened close-on-exec, so that children started by other threads at the
  // same time don't inherit them.
  OwnedFd in{openOrThrow(io.stdinPath, O_RDONLY)};
  OwnedFd out{openOrThrow(io.stdoutPath, outFlags)};
  OwnedFd err{openOrThrow(io.stderrPath, outFlags)};
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error(std::string("fork: ") + strerror(errno));
  if (pid_ == 0) {
    setpgid(0, 0);
    // A test that crashes must not leave its servers running.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal covers only a parent that dies after the prctl; a child already handed to
    // process 1 would never get it. It follows the forking thread, so that thread must live as
    // long as the child is needed.
    if (getppid() == 1) _exit(127);
    if (chdir(cwd.c_str()) != 0) _exit(127);
    dup2(in.fd, 0);
    dup2(out.fd, 1);
    dup2(err.fd, 2);
    execvpe(args[0], args.data(), envp.data());
    _exit(127);
  }
  setpgid(pid_, pid_);
}

ChildProcess::~ChildProcess() { Stop(); }

void ChildProcess::reaped(int status) {
  reaped_ = true;
  status_ = statusCode(status);
}

bool ChildProcess::Running() { return !Wait(std::chrono::milliseconds(0)); }

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  // A second waitpid on a reaped child would fail, so the stored status answers from then on.
  if (reaped_) return status_;
  int status = 0;
  if (waitWithin(pid_, timeout, &status)) reaped(status);
  return status_;
}

void ChildProcess::Stop() {
  // Once the child is reaped, its number may come to name another process group. With pid_ at -1
  // the kill would go to process 1.
  if (pid_ <= 0 || reaped_) return;
  int status = 0;
  kill(-pid_, SIGTERM);
  if (!waitWithin(pid_, std::chrono::seconds(5), &status)) {
    kill(-pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
  reaped(status);
}

int FreeTcpPort() {
  // The kernel hands ports of its ephemeral range to every outgoing
  // connection (clients, nginx upstreams), and such a connection would make
  // a restarted service's bind fail; a port below the range is only ever
  // taken by a bind that names it.
  int low = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
  const int first = 10000;
  // Leaves at least 1001 candidates: with low at 11001 they run from 10000 to 11000, with 32768 up
  // to 32767.
  if (low <= first + 1000)
    throw std::runtime_error("the ephemeral port range leaves no test ports");
  static std::mt19937 pick(std::random_device{}());
  std::uniform_int_distribution<int> candidate(first, low - 1);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int port = candidate(pick);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // The socket is bound but never connected, so close frees the port at once.
    const bool free = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    if (free) return port;
  }
  throw std::runtime_error("cannot bind a free port");
}

bool WaitForTcpPort(int port, int timeoutMs) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return pollUntil(timeoutMs, [&] {
    return connectOnce(AF_INET, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  });
}

int ConnectLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool WaitForUnixSocket(const std::string& path, int timeoutMs) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path needs room for its terminating zero byte too; one that does not fit is refused
  // without waiting.
  if (path.size() >= sizeof addr.sun_path) return false;
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return pollUntil(timeoutMs, [&] {
    return connectOnce(AF_UNIX, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  });
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path);
}

namespace {

// The text after "`field`:" in /proc/<pid>/status; empty if it can't be read.
std::string statusField(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field + ":", 0) == 0) return line.substr(field.size() + 1);
  }
  return "";
}

}  // namespace

long StatusKb(pid_t pid, const std::string& field) {
  const std::string kb = statusField(pid, field);
  // The text is blanks, a number and a unit, such as 1234 kB; stol skips the blanks and stops at
  // the unit, giving 1234.
  return kb.empty() ? -1 : std::stol(kb);
}

long ResidentKb(pid_t pid) { return StatusKb(pid, "VmRSS"); }

bool SignalsPending(pid_t pid) {
  // The field is a hexadecimal mask, so any digit but 0 means a waiting signal: 0000000000004000
  // is bit 14, SIGTERM. An unreadable file yields an empty text and thus false.
  return statusField(pid, "ShdPnd").find_first_not_of("0\t ") != std::string::npos;
}

}  // namespace testing_support
