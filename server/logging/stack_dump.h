// Stack traces for fatal lines and for log_backtrace_at, as text.
#ifndef SERVER_LOGGING_STACK_DUMP_H_
#define SERVER_LOGGING_STACK_DUMP_H_

#include <string>

namespace kelo::logging {

// Loads the unwinder ahead of time, so that a later dump need not load a
// library while the process is failing. Call once at start-up.
void PrepareStackDumps();

// Returns the calling thread's stack: a line "thread <tid> [running]:" and
// one line per frame, innermost first, leaving out the `skip` innermost
// frames besides this function's own.
std::string CurrentThreadStack(int skip);

// Returns the stacks of every thread of the process, the calling thread's
// first as CurrentThreadStack(skip) gives it, each other one headed "thread <tid>:". Best effort:
// each other thread is asked for its stack by a signal and given a short while to answer; one that
// blocks the signal or does not answer in time is listed as "thread <tid> [no stack available]".
// Installs a signal handler for good, so it is meant only for a process that is about to exit; only
// the first call asks the other threads.
std::string AllThreadStacks(int skip);

}  // namespace kelo::logging

#endif  // SERVER_LOGGING_STACK_DUMP_H_
