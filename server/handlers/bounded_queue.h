// A first-in-first-out queue of fixed capacity between threads: Put waits
// while the queue is full, Take waits while it is empty.
#ifndef SERVER_HANDLERS_BOUNDED_QUEUE_H_
#define SERVER_HANDLERS_BOUNDED_QUEUE_H_

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>

namespace kelo {

// Thread-safety: Put and Take may be called from any number of threads at
// once; each element put in is taken out by exactly one Take, in order.
template <typename T>
class BoundedBlockingQueue {
 public:
  // A queue with room for `capacity` elements; capacity must be at least 1.
  explicit BoundedBlockingQueue(size_t capacity) : capacity_(capacity) {}

  BoundedBlockingQueue(const BoundedBlockingQueue&) = delete;
  BoundedBlockingQueue& operator=(const BoundedBlockingQueue&) = delete;

  // Moves `x` to the back of the queue, waiting while it is full.
  void Put(T&& x) {
    std::unique_lock lock(mutex_);
    while (queue_.size() >= capacity_) notFull_.wait(lock);
    queue_.push_back(std::move(x));
    ++puts_;
    notEmpty_.notify_one();
  }

  // Removes and returns the front element, waiting while the queue is empty.
  T Take() {
    std::unique_lock lock(mutex_);
    while (queue_.empty()) notEmpty_.wait(lock);
    T front(std::move(queue_.front()));
    queue_.pop_front();
    notFull_.notify_one();
    return front;
  }

  // The number of elements now queued; stale as soon as it is returned.
  size_t Size() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
  }

  size_t Capacity() const { return capacity_; }

  // The number of elements put in since the queue was made.
  uint64_t Puts() const {
    std::lock_guard lock(mutex_);
    return puts_;
  }

 private:
  const size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable notEmpty_;  // signalled after each Put
  std::condition_variable notFull_;   // signalled after each Take
  std::deque<T> queue_;
  uint64_t puts_ = 0;
};

}  // namespace kelo

#endif  // SERVER_HANDLERS_BOUNDED_QUEUE_H_
