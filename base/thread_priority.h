// Where a thread of background work stands against the threads that answer
// requests. On a machine of few CPUs (one, under a quota or a CPU set) every
// thread the service wakes shares the CPU with its one serving loop, and a
// turn of a background thread there is a request's latency.
//
// Thread-safety: each call changes only the calling thread.
#ifndef BASE_THREAD_PRIORITY_H_
#define BASE_THREAD_PRIORITY_H_

namespace kelo::base {

// The calling thread yields to requests but still gets a share of a busy
// CPU (niceness 10: about a tenth of a CPU that a request thread keeps
// busy): for work that requests wait on, such as a cache's warm-up.
void RunBelowRequests();

// The calling thread runs only on a CPU that nothing else wants
// (SCHED_IDLE), and any request thread that wakes takes its CPU at once: for
// work that no request waits on, such as counting the archive's songs.
// Where the policy is refused, the lowest niceness (19) stands for it.
// Threads it starts inherit the policy.
void RunWhenIdle();

}  // namespace kelo::base

#endif  // BASE_THREAD_PRIORITY_H_
