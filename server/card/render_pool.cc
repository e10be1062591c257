/*
 * Posted work goes to the back of one mutex-guarded deque and the pool's threads take it from the
 * front, so pieces start in the order they were queued. A full queue is swept of unwanted pieces
 * before a post is refused. The destructor sets a flag under the same mutex and wakes the threads,
 * which leave once the deque is empty.
 */
#include "server/card/render_pool.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

namespace kelo::card {

RenderPool::RenderPool(size_t threads, size_t capacity, int niceness) : capacity_(capacity) {
  threads = std::max<size_t>(threads, 1);
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this, niceness] { run(niceness); });
}

RenderPool::~RenderPool() {
  {
    base::MutexLock lock(&mutex_);
    stopping_ = true;
  }
  notEmpty_.SignalAll();
  for (std::thread& t : threads_) t.join();
}

bool RenderPool::TryPost(std::function<void()> work, DropIfUnwanted drop) {
  {
    base::MutexLock lock(&mutex_);
    if (queue_.size() >= capacity_) {
      std::erase_if(queue_, [](const Piece& p) { return p.drop && p.drop(); });
    }
    if (queue_.size() >= capacity_) return false;
    queue_.push_back(Piece{std::move(work), std::move(drop)});
  }
  notEmpty_.Signal();
  return true;
}

size_t RenderPool::Queued() const {
  base::MutexLock lock(&mutex_);
  return queue_.size();
}

void RenderPool::run(int niceness) {
  // Linux gives each thread its own nice value.
  if (niceness != 0) (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), niceness);
  for (;;) {
    std::function<void()> work;
    {
      base::MutexLock lock(&mutex_);
      while (queue_.empty() && !stopping_) notEmpty_.Wait(&mutex_);
      // Empty here means the pool is stopping; while pieces remain, a stopping pool keeps running
      // them.
      if (queue_.empty()) return;
      work = std::move(queue_.front().work);
      queue_.pop_front();
    }
    work();
  }
}

}  // namespace kelo::card
