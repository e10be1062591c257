// A first-in-first-out queue of fixed capacity between threads: Put waits
// while the queue is full (its element parked: see below), Take waits while
// it is empty, TakeAsync leaves a
// completion that the next Put hands its element to. Close ends the
// producers' side, so that a producer can be stopped and joined.
#ifndef BASE_BOUNDED_QUEUE_H_
#define BASE_BOUNDED_QUEUE_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <utility>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace kelo::base {

// Thread-safety: Put and Take may be called from any number of threads at
// once; each element put in is taken out by exactly one Take, in order.
//
// Waking a producer in batches. A producer that keeps a queue full (the
// lyric generator) would otherwise be woken by every Take that makes room,
// put one element in and wait again: two context switches for each element,
// however cheap the element is to make. With `refill` above 1 it is woken
// once the queue and its hand together are `refill` elements short, and no
// element ever waits for that, because the producer's waiting element does
// not wait in the producer:
//   - A Put that finds the queue full parks its element in the queue's one
//     parked place: the element is now in the producer's hand, and nothing
//     else is made meanwhile, since the producer is still inside Put.
//   - The Take that makes room moves the parked element to the back at once,
//     on the taker's thread, before it returns. So an element is queued as
//     soon as there is room for it, in the order of the Puts, exactly as a
//     Put woken for it would have queued it, and a Put never waits while the
//     queue has room: it queues its element and returns, or the element goes
//     in the moment room opens.
//   - What is ready in advance is at most capacity + 1 elements, queued and
//     parked, as with a producer that holds one element while it waits.
//   - The Put returns, and the producer makes more, once capacity + 1 minus
//     what is queued and parked reaches `refill`; or, where takes come more
//     slowly than that, once `topUp` has passed since it parked its element
//     and that element went in. So after a burst that took fewer than
//     `refill`, the queue is full again within `topUp`, and a later burst
//     finds capacity + 1 ready as before.
//   - A producer whose parked element stayed untaken for a `topUp` waits
//     untimed, so an idle queue wakes no thread; the Take that ends the lull
//     wakes it at once.
//   - Takers come more often than the producer can make elements: the queue
//     runs empty, and TakeAsync's completions are served by the producer's
//     next Puts directly, one each, in order, as without batches; a producer
//     that never finds the queue full never parks or waits.
//   - A producer is woken only after the taker has let go of the lock: on
//     one CPU the woken thread runs at once, and would otherwise run only to
//     wait for that lock.
// With `refill` 1 (the default) a producer is woken at every Take, as a
// plain bounded queue does.
template <typename T>
class BoundedBlockingQueue {
 public:
  // A queue with room for `capacity` elements (at least 1), whose producers
  // are woken as described above: `refill` from 1 to capacity + 1.
  explicit BoundedBlockingQueue(size_t capacity, size_t refill = 1,
                                std::chrono::microseconds topUp = std::chrono::milliseconds(2))
      : capacity_(capacity), refill_(refill), topUp_(topUp) {}

  BoundedBlockingQueue(const BoundedBlockingQueue&) = delete;
  BoundedBlockingQueue& operator=(const BoundedBlockingQueue&) = delete;

  // Moves `x` to the back of the queue and returns true: at once when there
  // is room, else parked until the Take that makes room moves it in; in that
  // case the call returns once the producer is wanted again (see above). A
  // completion left by TakeAsync comes first and gets `x` directly, on this
  // thread; those no longer wanted are dropped on the way, uncalled. Once
  // the queue is closed before `x` went in (also while parked) drops `x` and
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
      if (queue_.size() < capacity_) {
        queue_.push_back(std::move(x));
        ++puts_;
        notEmpty_.Signal();
        return true;
      }
      if (!parked_) break;
      notFull_.Wait(&mutex_);  // another producer's element is parked
    }
    parked_.emplace(std::move(x));
    const uint64_t ticket = ++parkings_;
    auto deadline = std::chrono::steady_clock::now() + topUp_;
    for (;;) {
      if (parkedIn_ < ticket && closed_) {
        std::optional<T> dropped = std::move(parked_);
        parked_.reset();
        ++parkedIn_;
        notFull_.SignalAll();
        lock.Unlock();
        return false;
      }
      if (parkedIn_ >= ticket) {
        // In, and the hand is empty again.
        if (closed_ || Short() >= refill_) return true;
        if (!notFull_.WaitUntil(&mutex_, deadline)) return true;
        continue;
      }
      // Still parked: nothing was taken. Untimed once nothing came for a
      // topUp; the Take that ends such a lull finds the deadline passed, so
      // the producer fills up at once.
      if (idle_) {
        notFull_.Wait(&mutex_);
      } else if (!notFull_.WaitUntil(&mutex_, deadline)) {
        idle_ = parkedIn_ < ticket;
      }
    }
  }

  // Makes every Put, waiting or to come, return false, and drops a parked
  // element; completions left by TakeAsync, now or later, are destroyed
  // uncalled. Elements already queued can still be taken.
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
    const bool wake = tookOne();
    lock.Unlock();
    if (wake) notFull_.SignalAll();
    done(std::move(front));
  }

  // Removes and returns the front element, waiting while the queue is empty.
  T Take() EXCLUDES(mutex_) {
    MutexLock lock(&mutex_);
    while (queue_.empty()) notEmpty_.Wait(&mutex_);
    T front(std::move(queue_.front()));
    queue_.pop_front();
    const bool wake = tookOne();
    lock.Unlock();
    if (wake) notFull_.SignalAll();
    return front;
  }

  // The number of elements now queued, a parked one not included; stale as
  // soon as it is returned.
  size_t Size() const EXCLUDES(mutex_) {
    MutexLock lock(&mutex_);
    return queue_.size();
  }

  // The number of elements put in since the queue was made; a parked one
  // counts once it is queued.
  uint64_t Puts() const EXCLUDES(mutex_) {
    MutexLock lock(&mutex_);
    return puts_;
  }

 private:
  // How many elements the queue and its parked place lack of capacity + 1.
  size_t Short() const REQUIRES(mutex_) {
    return capacity_ + 1 - queue_.size() - (parked_ ? 1 : 0);
  }

  // After an element left the queue: the parked one takes its place.
  // Returns whether to wake the producers, which the caller does once it
  // has let go of the lock: a producer woken on this CPU would otherwise
  // run at once only to wait for the lock, two more switches for nothing.
  bool tookOne() REQUIRES(mutex_) {
    if (parked_ && !closed_) {
      queue_.push_back(std::move(*parked_));
      parked_.reset();
      ++parkedIn_;
      ++puts_;
    }
    const size_t shortBy = Short();
    if (shortBy < refill_ && !(idle_ && shortBy > 0)) return false;
    idle_ = false;
    return true;
  }

  const size_t capacity_;
  const size_t refill_;
  const std::chrono::microseconds topUp_;
  mutable Mutex mutex_;
  CondVar notEmpty_;  // signalled after each Put
  CondVar notFull_;   // signalled when producers are wanted (see above)
  std::deque<T> queue_ GUARDED_BY(mutex_);
  // The element of a Put that found the queue full, which the next Take
  // moves in; parkings_ counts those parked, parkedIn_ those moved in or
  // dropped, so that each parking Put knows when its own has gone.
  std::optional<T> parked_ GUARDED_BY(mutex_);
  uint64_t parkings_ GUARDED_BY(mutex_) = 0;
  uint64_t parkedIn_ GUARDED_BY(mutex_) = 0;
  // A producer waits untimed: it found nothing to do for a topUp, and the
  // next Take wakes it.
  bool idle_ GUARDED_BY(mutex_) = false;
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
