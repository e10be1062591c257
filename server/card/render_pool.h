// A small pool of threads of its own for rendering cards, with a bounded
// queue: work beyond what it can hold is refused at once instead of piling
// up, so a crowd of new cards costs a bounded amount of memory and time, and
// the listeners' threads never render.
//
// Thread-safety: TryPost and Queued may be called from any thread.
#ifndef SERVER_CARD_RENDER_POOL_H_
#define SERVER_CARD_RENDER_POOL_H_

#include <cstddef>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace kelo::card {

class RenderPool {
 public:
  // `threads` threads (at least 1), running at `niceness` (0: as the
  // process; more: yielding the cores to the rest of the process), and room
  // for `capacity` pieces of work waiting for a thread.
  RenderPool(size_t threads, size_t capacity, int niceness);
  // Runs the work already queued, then joins the threads.
  ~RenderPool();
  RenderPool(const RenderPool&) = delete;
  RenderPool& operator=(const RenderPool&) = delete;

  // Drops a piece of queued work nobody wants any more, and answers true,
  // or answers false and leaves it. Called under the pool's lock: it must
  // not post to the pool.
  using DropIfUnwanted = std::function<bool()>;

  // Queues `work` and returns true, or returns false at once (dropping
  // `work` unrun) when `capacity` pieces are already waiting and none of
  // them is dropped by its `drop` (asked only while the queue is full).
  bool TryPost(std::function<void()> work, DropIfUnwanted drop = {}) EXCLUDES(mutex_);

  // Pieces of work waiting for a thread; stale as soon as it is returned.
  size_t Queued() const EXCLUDES(mutex_);

 private:
  void run(int niceness) EXCLUDES(mutex_);

  const size_t capacity_;
  mutable base::Mutex mutex_;
  base::CondVar notEmpty_;
  struct Piece {
    std::function<void()> work;
    DropIfUnwanted drop;
  };
  std::deque<Piece> queue_ GUARDED_BY(mutex_);
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::vector<std::thread> threads_;
};

}  // namespace kelo::card

#endif  // SERVER_CARD_RENDER_POOL_H_
