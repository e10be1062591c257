#include "server/handlers/page_buffer.h"

#include <algorithm>

namespace kelo {
namespace {

// Room kept for the next page: the shipped page of a long lyric needs a few
// tens of kilobytes.
constexpr size_t kKeptRoom = 256 << 10;

struct ThreadRoom {
  std::vector<char> bytes;
  bool inUse = false;
};

ThreadRoom& threadRoom() {
  thread_local ThreadRoom room;
  return room;
}

}  // namespace

PageBuffer::PageBuffer(size_t room) {
  ThreadRoom& kept = threadRoom();
  room_ = kept.inUse ? &own_ : &kept.bytes;
  kept.inUse = true;
  if (room_->size() < room) room_->resize(room);
}

PageBuffer::~PageBuffer() {
  if (room_ == &own_) return;
  ThreadRoom& kept = threadRoom();
  if (kept.bytes.size() > kKeptRoom) std::vector<char>().swap(kept.bytes);
  kept.inUse = false;
}

char* PageBuffer::Grow(size_t size) {
  if (room_->size() < size) room_->resize(std::max(2 * room_->size(), size));
  return room_->data();
}

}  // namespace kelo
