#include "server/lyric/song_texts.h"

#include <cstring>
#include <limits>
#include <new>

#include "text/json_string.h"
#include "text/utf8.h"

namespace kelo {
namespace {

// A shared_ptr control block with a deleter holds two counts, a vtable
// pointer and the pointer it frees.
constexpr size_t kControlBlock = 16 + 2 * sizeof(void*);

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

struct SongTexts::Free {
  void operator()(const SongTexts* texts) const {
    texts->~SongTexts();
    ::operator delete(const_cast<SongTexts*>(texts));
  }
};

size_t HeapBytes(size_t size) {
  if (size == 0) return 0;
  const size_t withHeader = (size + sizeof(size_t) + 15) & ~size_t{15};
  return withHeader < 32 ? 32 : withHeader;
}

std::shared_ptr<const SongTexts> SongTexts::Make(int64_t n, const std::vector<LyricText>& texts) {
  static_assert(sizeof(SongTexts) % alignof(Text) == 0);
  if (texts.empty()) return nullptr;

  // First pass: sizes only, so the block is allocated once at its size.
  size_t lineCount = 0, byteCount = 0;
  for (const LyricText& text : texts) {
    // What a record can hold never passes the 32-bit offsets; a text made
    // some other way that would is refused whole rather than cut.
    if (text.Text->Body.size() > std::numeric_limits<uint32_t>::max() ||
        text.Title.size() > std::numeric_limits<uint32_t>::max()) {
      return nullptr;
    }
    forEachUsableLine(text.Text->Body, [&](std::string_view line) {
      ++lineCount;
      byteCount += line.size();
    });
    byteCount += text.Title.size();
  }
  const size_t plainBytes = (lineCount + texts.size() + 7) / 8;
  const size_t size = sizeof(SongTexts) + texts.size() * sizeof(Text) +
                      lineCount * sizeof(uint32_t) + plainBytes + byteCount;
  const size_t heapBytes = HeapBytes(size) + HeapBytes(kControlBlock);

  void* memory = ::operator new(size);
  auto* block = new (memory) SongTexts(n, texts.size(), lineCount, heapBytes);
  std::shared_ptr<const SongTexts> owned(block, Free{});

  auto* entries = reinterpret_cast<Text*>(block->storage());
  auto* ends = reinterpret_cast<uint32_t*>(block->storage() + texts.size() * sizeof(Text));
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
    size_t lines = 0;
    forEachUsableLine(texts[t].Text->Body, [&](std::string_view piece) {
      std::memcpy(bytes + at, piece.data(), piece.size());
      at += piece.size();
      setPlain(line, piece);
      // A stored text is under 4 GiB, so the offset within it fits.
      ends[line++] = static_cast<uint32_t>(at - entry.bytes);
      ++lines;
    });
    entry.lineCount = static_cast<uint32_t>(lines);
    entry.title = at;
    entry.titleSize = static_cast<uint32_t>(texts[t].Title.size());
    std::memcpy(bytes + at, texts[t].Title.data(), texts[t].Title.size());
    setPlain(lineCount + t, texts[t].Title);
    at += texts[t].Title.size();
    entries[t] = entry;
  }
  return owned;
}

}  // namespace kelo
