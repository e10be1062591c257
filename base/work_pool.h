// A fixed pool of threads for work that should not hold up the listeners'
// threads, such as composing a lyric from an archive that may be slow.
//
// Thread-safety: Post may be called from any thread.
#ifndef BASE_WORK_POOL_H_
#define BASE_WORK_POOL_H_

#include <cstddef>
#include <functional>
#include <memory>

namespace kelo::base {

class WorkPool {
 public:
  // `threads` threads; 0 means one per CPU the process may use
  // (DefaultThreadCount).
  explicit WorkPool(size_t threads);
  // Waits for the work already posted.
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // Runs `work` on one of the pool's threads, in the order posted when a
  // thread is free.
  void Post(std::function<void()> work);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelo::base

#endif  // BASE_WORK_POOL_H_
