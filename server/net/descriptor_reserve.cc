/*
 * Keeps duplicates of one /dev/null descriptor. FreeSpare closes one to free its number; Recycle
 * and TopUp refill the list. If /dev/null cannot be opened, null_ stays negative and no spares are
 * made.
 */
#include "server/net/descriptor_reserve.h"

#include <fcntl.h>
#include <unistd.h>

namespace kelo::net {

DescriptorReserve::DescriptorReserve(size_t count) : count_(count) {
  if (count_ == 0) return;
  null_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  TopUp();
}

DescriptorReserve::~DescriptorReserve() {
  base::MutexLock lock(&mutex_);
  for (int fd : spares_) ::close(fd);
  if (null_ >= 0) ::close(null_);
}

void DescriptorReserve::Recycle(int fd) {
  if (fd < 0) return;
  // Read without the lock, as null_ is set only in the constructor.
  if (null_ >= 0) {
    base::MutexLock lock(&mutex_);
    if (spares_.size() < count_) {
      // A failed dup3 leaves fd open, hence the close below.
      if (::dup3(null_, fd, O_CLOEXEC) == fd) {
        spares_.push_back(fd);
      } else {
        ::close(fd);
      }
      return;
    }
  }
  ::close(fd);
}

bool DescriptorReserve::FreeSpare() {
  base::MutexLock lock(&mutex_);
  if (spares_.empty()) return false;
  ::close(spares_.back());
  spares_.pop_back();
  return true;
}

void DescriptorReserve::TopUp() {
  if (null_ < 0) return;
  base::MutexLock lock(&mutex_);
  while (spares_.size() < count_) {
    const int fd = ::fcntl(null_, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return;
    spares_.push_back(fd);
  }
}

}  // namespace kelo::net
