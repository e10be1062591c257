// The candidate texts of one song, prepared for drawing, in one compact block.
//
// A pick draws a candidate text and then lines of it, and a read cache keeps
// one block per song for the whole run, so the block holds only what picks
// and renderings read: each candidate's usable lines (trimmed, empty ones
// left out) back to back, each candidate's title once, and small offsets.
// A line is named by (block, text, line), never by a record of its own.
//
// Layout, in one allocation with the object and its shared owner's control
// block, right behind the object:
//   block    := Text[textCount] uint32 lineEnd[lineCount]
//               uint8 plain[(lineCount + textCount + 7) / 8] char bytes[]
//   Text     := {uint64 bytes, uint64 title, uint32 titleSize,
//                uint32 lineCount, uint64 firstLine}
//   line i of text t spans bytes[t.bytes + start, t.bytes + lineEnd[t.firstLine + i]),
//   start being the previous line's end within t, or 0.
// Bit i of plain says whether line i (counted over all texts), bit
// lineCount + t whether the title of text t, goes into a JSON document as it
// is, without escapes: checked once here, it makes writing a lyric's
// document a copy of its lines.
// The offsets within a text are 32 bits wide: a stored text is one
// MessagePack string, under 4 GiB, so neither its bytes nor its lines can
// pass them. Everything that spans texts is 64 bits wide.
//
// Thread-safety: immutable once made; any number of threads may read one.
#ifndef SERVER_LYRIC_SONG_TEXTS_H_
#define SERVER_LYRIC_SONG_TEXTS_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/song.h"

namespace kelo {

// One candidate: the lyric text of a song entry and that entry's title.
struct LyricText {
  std::shared_ptr<const vesk::SongLyric> Text;  // never null
  std::string Title;
};

class SongTexts {
 public:
  // The block of song `n`'s candidates `texts`, in their order; null when
  // there are none. A text without usable lines stays a candidate: drawing
  // it costs a draw and then fails the try.
  static std::shared_ptr<const SongTexts> Make(int64_t n, const std::vector<LyricText>& texts);

  SongTexts(const SongTexts&) = delete;
  SongTexts& operator=(const SongTexts&) = delete;

  int64_t No() const { return no_; }
  size_t TextCount() const { return textCount_; }  // at least 1
  uint32_t LineCount(size_t text) const { return textAt(text).lineCount; }

  // Line `line` (< LineCount(text)) of candidate `text`: trimmed, never empty.
  std::string_view Line(size_t text, uint32_t line) const {
    const Text& t = textAt(text);
    const uint32_t* ends = lineEnds() + t.firstLine;
    const uint32_t start = line == 0 ? 0 : ends[line - 1];
    return {bytes() + t.bytes + start, ends[line] - start};
  }

  // The title of the entry that holds candidate `text`.
  std::string_view Title(size_t text) const {
    const Text& t = textAt(text);
    return {bytes() + t.title, t.titleSize};
  }

  // Whether JSON writes the line, or the title, as it is (IsJSONPlain).
  bool LineIsJSONPlain(size_t text, uint32_t line) const {
    return plainBit(textAt(text).firstLine + line);
  }
  bool TitleIsJSONPlain(size_t text) const { return plainBit(lineCount_ + text); }

  // Asks for the entries of the first candidates, which the counts of a
  // cache that is not whole and the writing of a drawn line both read: asked
  // for at the pick, before its draws, they are no miss of their own later.
  void PrefetchTexts() const {
    const char* entries = storage();
    for (int i = 0; i < 4; ++i) __builtin_prefetch(entries + 64 * i);
  }

  // Asks for the memory a rendering of line `line` of `text` reads before
  // the line's bytes: its end offsets, its and its title's plain bits, and
  // the title. Over a cache larger than the processor's, each of those is a
  // miss; asked for all lines of a lyric up front, they overlap.
  void Prefetch(size_t text, uint32_t line) const {
    const Text& t = textAt(text);
    const size_t i = t.firstLine + line;
    __builtin_prefetch(lineEnds() + i);
    __builtin_prefetch(plain() + i / 8);
    __builtin_prefetch(plain() + (lineCount_ + text) / 8);
    __builtin_prefetch(bytes() + t.title);
  }

  // What the block occupies on the heap, in allocator bytes, its shared
  // owner's control block included.
  size_t Bytes() const { return heapBytes_; }

 private:
  struct Text {
    uint64_t bytes;  // offset of the first line in bytes()
    uint64_t title;  // offset of the title in bytes()
    uint32_t titleSize;
    uint32_t lineCount;
    uint64_t firstLine;  // index of the first line's end in lineEnds()
  };

  // Made by Make only: the object sits at the end of its shared owner's
  // control block and the block right behind it, in one allocation, so that
  // a hit's reference count and the song's first bytes share a cache line.
  struct Key {};
  template <typename T>
  class TrailingAllocator;

 public:
  SongTexts(Key, int64_t n, size_t textCount, size_t lineCount)
      : no_(n), textCount_(textCount), lineCount_(lineCount) {}

 private:
  char* storage() { return reinterpret_cast<char*>(this + 1); }
  const char* storage() const { return reinterpret_cast<const char*>(this + 1); }

  const Text& textAt(size_t text) const { return reinterpret_cast<const Text*>(storage())[text]; }
  const uint32_t* lineEnds() const {
    return reinterpret_cast<const uint32_t*>(storage() + textCount_ * sizeof(Text));
  }
  const uint8_t* plain() const {
    return reinterpret_cast<const uint8_t*>(storage() + textCount_ * sizeof(Text) +
                                            lineCount_ * sizeof(uint32_t));
  }
  bool plainBit(size_t i) const { return (plain()[i / 8] >> (i % 8)) & 1; }
  const char* bytes() const {
    return reinterpret_cast<const char*>(plain()) + (lineCount_ + textCount_ + 7) / 8;
  }

  const int64_t no_;
  const size_t textCount_;
  const size_t lineCount_;
  size_t heapBytes_ = 0;  // set by Make, once the allocation's size is known
};

// The heap bytes one allocation of `size` bytes takes: the request plus the
// allocator's header, rounded up to its 16-byte granule, at least 32.
size_t HeapBytes(size_t size);

}  // namespace kelo

#endif  // SERVER_LYRIC_SONG_TEXTS_H_
