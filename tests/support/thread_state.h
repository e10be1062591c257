// Whether a thread of this process is blocked, for a test that must know that
// a call is waiting (for room, for an element) before it acts, where the code
// under test gives no sign of it.
#ifndef TESTS_SUPPORT_THREAD_STATE_H_
#define TESTS_SUPPORT_THREAD_STATE_H_

#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace testing_support {

// The calling thread's id, to hand to IsBlocked.
inline pid_t ThisThreadId() { return ::gettid(); }

// Whether thread `tid` of this process sleeps in the kernel, as one waiting
// on a condition variable or a contended lock does (state "S" in
// /proc/self/task/<tid>/stat); false once it has ended.
inline bool IsBlocked(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The name in parentheses may hold spaces and parentheses of its own.
  const size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S';
}

}  // namespace testing_support

#endif  // TESTS_SUPPORT_THREAD_STATE_H_
