// The room a page is written into before it is appended to its answer in
// one copy. The thread keeps it from page to page: a page's room is then
// neither asked of the allocator nor zeroed for every page, and the answer
// takes only the bytes the page has, once. A page of huge lines leaves no
// huge buffer behind.
//
// Thread-safety: a buffer is used by the thread that made it. A second
// buffer made on a thread while its first is in use gets room of its own.
#ifndef SERVER_HANDLERS_PAGE_BUFFER_H_
#define SERVER_HANDLERS_PAGE_BUFFER_H_

#include <cstddef>
#include <string>
#include <vector>

namespace kelo {

class PageBuffer {
 public:
  // Room for at least `room` bytes.
  explicit PageBuffer(size_t room);
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;
  ~PageBuffer();

  char* Data() { return room_->data(); }
  const char* Data() const { return room_->data(); }
  size_t Size() const { return room_->size(); }

  // Makes room for at least `size` bytes, keeping those it has, and returns
  // where they now are.
  char* Grow(size_t size);

 private:
  std::vector<char> own_;
  std::vector<char>* room_;  // the thread's, or own_
};

}  // namespace kelo

#endif  // SERVER_HANDLERS_PAGE_BUFFER_H_
