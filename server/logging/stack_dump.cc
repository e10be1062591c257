#include "server/logging/stack_dump.h"

#include <cxxabi.h>
#include <dirent.h>
#include <execinfo.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace kelo::logging {
namespace {

constexpr int kMaxFrames = 64;
constexpr int kMaxThreads = 256;

long currentTid() { return ::syscall(SYS_gettid); }

// "binary(mangled+0x12) [0xaddr]" becomes "binary(demangled+0x12) [0xaddr]".
std::string demangleFrame(const char* symbol) {
  std::string line = symbol;
  size_t open = line.find('(');
  size_t plus = line.find('+', open);
  if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return line;
  std::string mangled = line.substr(open + 1, plus - open - 1);
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
  if (status != 0 || demangled == nullptr) return line;
  line = line.substr(0, open + 1) + demangled + line.substr(plus);
  std::free(demangled);
  return line;
}

std::string formatFrames(const std::string& heading, void* const* frames, int depth, int skip) {
  std::string out = heading + "\n";
  char** symbols = backtrace_symbols(frames, depth);
  for (int i = skip; i < depth; ++i) {
    out += "    ";
    if (symbols != nullptr) {
      out += demangleFrame(symbols[i]);
    } else {
      char addr[32];
      std::snprintf(addr, sizeof addr, "[%p]", frames[i]);
      out += addr;
    }
    out += "\n";
  }
  std::free(symbols);
  return out;
}

// One slot per thread asked for its stack; the signal handler finds its own
// slot by thread id and touches nothing else, so a late answer is harmless.
struct Slot {
  std::atomic<long> tid{0};
  std::atomic<bool> done{false};
  int depth = 0;
  void* frames[kMaxFrames];
};
Slot* g_slots = nullptr;  // leaked on purpose: a late signal may still write into it
std::atomic<int> g_slot_count{0};

void onStackSignal(int) {
  int saved_errno = errno;
  long tid = currentTid();
  int count = g_slot_count.load(std::memory_order_acquire);
  for (int i = 0; i < count; ++i) {
    Slot& slot = g_slots[i];
    if (slot.tid.load(std::memory_order_relaxed) == tid && !slot.done.load()) {
      slot.depth = backtrace(slot.frames, kMaxFrames);
      slot.done.store(true, std::memory_order_release);
      break;
    }
  }
  errno = saved_errno;
}

std::vector<long> otherThreads() {
  std::vector<long> tids;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return tids;
  long self = currentTid();
  while (dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    long tid = std::strtol(entry->d_name, &end, 10);
    if (end != entry->d_name && *end == '\0' && tid != self) tids.push_back(tid);
  }
  ::closedir(dir);
  return tids;
}

}  // namespace

void PrepareStackDumps() {
  void* frames[2];
  backtrace(frames, 2);
}

std::string CurrentThreadStack(int skip) {
  void* frames[kMaxFrames];
  int depth = backtrace(frames, kMaxFrames);
  return formatFrames("thread " + std::to_string(currentTid()) + " [running]:", frames, depth,
                      1 + skip);
}

std::string AllThreadStacks(int skip) {
  std::string out = CurrentThreadStack(1 + skip);
  std::vector<long> tids = otherThreads();
  if (tids.empty()) return out;
  if (tids.size() > kMaxThreads) tids.resize(kMaxThreads);

  // Only the first fatal dump sets up the slots; another thread failing at
  // the same time gets its own stack only.
  static std::atomic<bool> started{false};
  if (started.exchange(true)) return out;
  g_slots = new Slot[tids.size()];
  for (size_t i = 0; i < tids.size(); ++i) g_slots[i].tid.store(tids[i]);
  g_slot_count.store(static_cast<int>(tids.size()), std::memory_order_release);

  const int signo = SIGRTMIN + 2;
  struct sigaction action {};
  action.sa_handler = onStackSignal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  // Left installed: a thread that answers after its time ran out still finds a handler.
  ::sigaction(signo, &action, nullptr);

  const pid_t pid = ::getpid();
  // A generous wait per thread, within a bound on the whole dump.
  const auto budget_end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (size_t i = 0; i < tids.size(); ++i) {
    Slot& slot = g_slots[i];
    bool answered = false;
    if (::syscall(SYS_tgkill, pid, tids[i], signo) == 0) {
      auto deadline =
          std::min(budget_end, std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
      while (!(answered = slot.done.load(std::memory_order_acquire)) &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    out += "\n";
    if (answered) {
      // Frame 0 is the signal handler itself.
      out += formatFrames("thread " + std::to_string(tids[i]) + ":", slot.frames, slot.depth, 1);
    } else {
      out += "thread " + std::to_string(tids[i]) + " [no stack available]\n";
    }
  }
  return out;
}

}  // namespace kelo::logging
