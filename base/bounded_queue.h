// A first-in-first-out queue of fixed capacity between threads: Put waits
// while the queue is full, Take waits while it is empty, TakeAsync leaves a
// completion that the next Put hands its element to. Close ends the
// producers' side, so that a producer can be stopped and joined.
#ifndef BASE_BOUNDED_QUEUE_H_
#define BASE_BOUNDED_QUEUE_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <utility>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace kelo::base {

// Thread-safety: Put and Take may be called from any number of threads at
// once; each element put in is taken out by exactly one Take, in order.
template <typename T>
class BoundedBlockingQueue {
 public:
  // A queue with room for `capacity` elements; capacity must be at least 1.
  explicit BoundedBlockingQueue(size_t capacity) : capacity_(capacity) {}

  BoundedBlockingQueue(const BoundedBlockingQueue&) = delete;
  BoundedBlockingQueue& operator=(const BoundedBlockingQueue&) = delete;

  // Moves `x` to the back of the queue, waiting while it is full, and
  // returns true. A completion left by TakeAsync comes first and gets `x`
  // directly, on this thread; those no longer wanted are dropped on the way,
  // uncalled. Once the queue is closed (also while waiting) drops `x` and
  // returns false.
  bool Put(T&& x) EXCLUDES(mutex_) {
    MutexLock lock(&mutex_);
    for (;;) {
      if (closed_) return false;
      while (!takers_.empty()) {
        Waiting waiting = std::move(takers_.front());
        takers_.pop_front();
        if (waiting.wanted && !waiting.wanted()) {
          // Its completion may own much (a whole connection): let it go
          // outside the lock.
          lock.Unlock();
          waiting = {};
          lock.Lock();
          continue;
        }
        ++puts_;
        lock.Unlock();
        waiting.done(std::move(x));
        return true;
      }
      if (queue_.size() < capacity_) break;
      notFull_.Wait(&mutex_);
    }
    queue_.push_back(std::move(x));
    ++puts_;
    notEmpty_.Signal();
    return true;
  }

  // Makes every Put, waiting or to come, return false; completions left by
  // TakeAsync, now or later, are destroyed uncalled. Elements already queued
  // can still be taken.
  void Close() EXCLUDES(mutex_) {
    std::deque<Waiting> dropped;
    {
      MutexLock lock(&mutex_);
      closed_ = true;
      dropped.swap(takers_);
    }
    notFull_.SignalAll();
  }

  using Taker = std::function<void(T)>;

  // Hands the front element to `done`: at once on this thread when there is
  // one, else from the Put that brings the next, without any thread waiting
  // meanwhile. Completions are served in the order they were left. While it
  // waits, a completion whose `wanted` (if set) turns false gives up its
  // place: it is destroyed without being called, and the element goes on to
  // the next.
  void TakeAsync(Taker done, std::function<bool()> wanted = nullptr) EXCLUDES(mutex_) {
    MutexLock lock(&mutex_);
    if (queue_.empty()) {
      if (closed_) {
        lock.Unlock();
        done = nullptr;
        return;
      }
      takers_.push_back({std::move(done), std::move(wanted)});
      return;
    }
    T front(std::move(queue_.front()));
    queue_.pop_front();
    notFull_.Signal();
    lock.Unlock();
    done(std::move(front));
  }

  // Removes and returns the front element, waiting while the queue is empty.
  T Take() EXCLUDES(mutex_) {
    MutexLock lock(&mutex_);
    while (queue_.empty()) notEmpty_.Wait(&mutex_);
    T front(std::move(queue_.front()));
    queue_.pop_front();
    notFull_.Signal();
    return front;
  }

  // The number of elements now queued; stale as soon as it is returned.
  size_t Size() const EXCLUDES(mutex_) {
    MutexLock lock(&mutex_);
    return queue_.size();
  }

  // The number of elements put in since the queue was made.
  uint64_t Puts() const EXCLUDES(mutex_) {
    MutexLock lock(&mutex_);
    return puts_;
  }

 private:
  const size_t capacity_;
  mutable Mutex mutex_;
  CondVar notEmpty_;  // signalled after each Put
  CondVar notFull_;   // signalled after each Take
  std::deque<T> queue_ GUARDED_BY(mutex_);
  uint64_t puts_ GUARDED_BY(mutex_) = 0;
  bool closed_ GUARDED_BY(mutex_) = false;
  struct Waiting {
    Taker done;
    std::function<bool()> wanted;
  };
  std::deque<Waiting> takers_
      GUARDED_BY(mutex_);  // waiting completions; only while queue_ is empty
};

}  // namespace kelo::base

#endif  // BASE_BOUNDED_QUEUE_H_
