// Descriptors a listener keeps for itself, so that it still takes clients
// when the rest of the process has left none (the operators' listener
// beside a flooded public one). The spares are copies of /dev/null: one is
// given up for a client accepted then, and made again from a closing
// client's descriptor as it goes.
//
// Thread-safety: every method may be called from any thread.
#ifndef SERVER_NET_DESCRIPTOR_RESERVE_H_
#define SERVER_NET_DESCRIPTOR_RESERVE_H_

#include <cstddef>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace kelo::net {

class DescriptorReserve {
 public:
  // Keeps up to `count` spares; for 0 it keeps none and holds no descriptor.
  explicit DescriptorReserve(size_t count);
  // Closes the spares.
  ~DescriptorReserve();
  DescriptorReserve(const DescriptorReserve&) = delete;
  DescriptorReserve& operator=(const DescriptorReserve&) = delete;

  // Whether the reserve keeps spares at all.
  bool enabled() const { return null_ >= 0; }

  // Takes over `fd`, which its owner gives up still open: while the reserve
  // is short, it becomes a spare in the same step (so that no other part of
  // the process can take its number in between); otherwise it is closed.
  void Recycle(int fd) EXCLUDES(mutex_);

  // Gives up a spare for the client that the next accept takes; false when
  // there is none.
  bool FreeSpare() EXCLUDES(mutex_);

  // Makes spares from free descriptors until the reserve is whole or there
  // are none.
  void TopUp() EXCLUDES(mutex_);

 private:
  const size_t count_;
  int null_ = -1;  // what spares are made from
  base::Mutex mutex_;
  std::vector<int> spares_ GUARDED_BY(mutex_);
};

}  // namespace kelo::net

#endif  // SERVER_NET_DESCRIPTOR_RESERVE_H_
