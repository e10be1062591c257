#include "server/lyric/song_texts.h"

#include <cstring>
#include <limits>
#include <new>
#include <string_view>
#include <vector>

#include "text/json_string.h"
#include "text/utf8.h"

namespace kelo {
namespace {

// Calls `visit` with each usable line of `body`: the pieces between line
// feeds, trimmed, empty ones left out (the same lines as GetLines, trimmed,
// without building its list).
template <typename Visit>
void forEachUsableLine(std::string_view body, Visit visit) {
  size_t start = 0;
  while (start <= body.size()) {
    size_t end = body.find('\n', start);
    if (end == std::string_view::npos) end = body.size();
    const std::string_view line = TrimWhiteSpace(body.substr(start, end - start));
    if (!line.empty()) visit(line);
    start = end + 1;
  }
}

}  // namespace

// Hands std::allocate_shared room for `trailing` more bytes behind what it
// asks for: the control block, which holds the SongTexts last, and so the
// block behind the object. The standard library's own reference counting
// and destruction are used as they are.
template <typename T>
class SongTexts::TrailingAllocator {
 public:
  using value_type = T;

  // *allocated gets the size of each allocation made.
  TrailingAllocator(size_t trailing, size_t* allocated)
      : trailing_(trailing), allocated_(allocated) {}
  template <typename U>
  TrailingAllocator(const TrailingAllocator<U>& other)
      : trailing_(other.trailing_), allocated_(other.allocated_) {}

  T* allocate(size_t n) {
    const size_t size = n * sizeof(T) + trailing_;
    if (allocated_ != nullptr) *allocated_ = size;
    return static_cast<T*>(::operator new(size));
  }
  void deallocate(T* p, size_t) { ::operator delete(p); }

  template <typename U>
  bool operator==(const TrailingAllocator<U>& other) const {
    return trailing_ == other.trailing_;
  }

 private:
  template <typename U>
  friend class TrailingAllocator;
  size_t trailing_;
  size_t* allocated_;
};

size_t HeapBytes(size_t size) {
  if (size == 0) return 0;
  const size_t withHeader = (size + sizeof(size_t) + 15) & ~size_t{15};
  return withHeader < 32 ? 32 : withHeader;
}

std::shared_ptr<const SongTexts> SongTexts::Make(int64_t n, const std::vector<LyricText>& texts) {
  static_assert(sizeof(SongTexts) % alignof(Text) == 0);
  if (texts.empty()) return nullptr;

  // First pass: the lines and their sizes, so the block is allocated once at
  // its size and each line is found and trimmed once. The list is kept by
  // each thread, as misses prepare songs one after another.
  thread_local std::vector<std::string_view> found;
  thread_local std::vector<size_t> ends;  // of each text's lines in `found`
  found.clear();
  ends.clear();
  size_t byteCount = 0;
  for (const LyricText& text : texts) {
    // What a record can hold never passes the 32-bit offsets; a text made
    // some other way that would is refused whole rather than cut.
    if (text.Text->Body.size() > std::numeric_limits<uint32_t>::max() ||
        text.Title.size() > std::numeric_limits<uint32_t>::max()) {
      return nullptr;
    }
    forEachUsableLine(text.Text->Body, [&](std::string_view line) {
      found.push_back(line);
      byteCount += line.size();
    });
    byteCount += text.Title.size();
    ends.push_back(found.size());
  }
  const size_t lineCount = found.size();
  const size_t plainBytes = (lineCount + texts.size() + 7) / 8;
  const size_t trailing =
      texts.size() * sizeof(Text) + lineCount * sizeof(uint32_t) + plainBytes + byteCount;
  // The control block's size is the library's own; the allocator notes what
  // it was asked for.
  size_t allocated = 0;
  std::shared_ptr<SongTexts> owned = std::allocate_shared<SongTexts>(
      TrailingAllocator<SongTexts>(trailing, &allocated), Key{}, n, texts.size(), lineCount);
  SongTexts* const block = owned.get();
  block->heapBytes_ = HeapBytes(allocated);

  auto* entries = reinterpret_cast<Text*>(block->storage());
  auto* lineEnds = reinterpret_cast<uint32_t*>(block->storage() + texts.size() * sizeof(Text));
  auto* plain = reinterpret_cast<uint8_t*>(block->storage() + texts.size() * sizeof(Text) +
                                           lineCount * sizeof(uint32_t));
  std::memset(plain, 0, plainBytes);
  auto setPlain = [plain](size_t bit, std::string_view text) {
    if (IsJSONPlain(text)) plain[bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
  };
  char* const bytes = reinterpret_cast<char*>(plain) + plainBytes;
  size_t line = 0, at = 0;
  for (size_t t = 0; t < texts.size(); ++t) {
    Text entry{};
    entry.firstLine = line;
    entry.bytes = at;
    for (; line < ends[t]; ++line) {
      const std::string_view piece = found[line];
      std::memcpy(bytes + at, piece.data(), piece.size());
      at += piece.size();
      setPlain(line, piece);
      // A stored text is under 4 GiB, so the offset within it fits.
      lineEnds[line] = static_cast<uint32_t>(at - entry.bytes);
    }
    entry.lineCount = static_cast<uint32_t>(line - entry.firstLine);
    entry.title = at;
    entry.titleSize = static_cast<uint32_t>(texts[t].Title.size());
    std::memcpy(bytes + at, texts[t].Title.data(), texts[t].Title.size());
    setPlain(lineCount + t, texts[t].Title);
    at += texts[t].Title.size();
    entries[t] = entry;
  }
  // A rare song of very many lines does not leave its list to the thread.
  if (found.capacity() > (size_t{1} << 16)) std::vector<std::string_view>().swap(found);
  return owned;
}

}  // namespace kelo
