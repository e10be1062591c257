// The one seam through which line picks read the archive: given a song number,
// the lyric texts a pick may choose from, either as read or prepared for
// drawing. A read cache sits behind it without touching the draw logic.
#ifndef SERVER_LYRIC_LYRIC_TEXTS_H_
#define SERVER_LYRIC_LYRIC_TEXTS_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "server/lyric/lyric_line.h"
#include "vesk/song.h"

namespace vesk {
class Vesk;
}

namespace kelo {

// One candidate: the lyric text of a song entry and that entry's title.
struct LyricText {
  std::shared_ptr<const vesk::SongLyric> Text;  // never null
  std::string Title;
};

// The candidate texts of one song, prepared for drawing: one per candidate in
// entry order, each holding the line records of its usable lines (trimmed,
// empty ones left out) in text order. A text without usable lines stays a
// candidate: drawing it costs a draw and then fails the try. Immutable once
// built, so one value serves any number of picks on any threads at once.
struct SongTexts {
  struct Text {
    // The records live side by side in one block per text, as do their
    // sources (each line still has a source of its own); a line handed out
    // keeps its text's block alive.
    std::shared_ptr<const std::vector<LyricLine>> lines;  // null: no usable line

    size_t Size() const { return lines != nullptr ? lines->size() : 0; }
    std::shared_ptr<const LyricLine> Line(size_t i) const { return {lines, &(*lines)[i]}; }
  };
  std::vector<Text> Texts;  // never empty
  // What the value and everything only it keeps alive occupy on the heap, in
  // allocator bytes (requests rounded up as the allocator does).
  size_t Bytes = 0;
};

// Prepares the candidates `texts` of song `n`; null when there are none.
std::shared_ptr<const SongTexts> PrepareSongTexts(int64_t n, const std::vector<LyricText>& texts);

// The heap bytes one allocation of `size` bytes takes: the request plus the
// allocator's header, rounded up to its 16-byte granule, at least 32.
size_t HeapBytes(size_t size);

// Thread-safety: implementations must allow concurrent Read and Prepared
// calls, one per composing thread.
class LyricTexts {
 public:
  virtual ~LyricTexts() = default;

  // Replaces *texts with the lyric texts of song `n`: one per entry that has
  // a readable text, in entry order. Leaves *texts empty when song n can't be
  // read or none of its entries yields a text; the reason is not reported,
  // since every such song costs a pick the same single try.
  virtual void Read(int64_t n, std::vector<LyricText>* texts) = 0;

  // The candidates of song `n` prepared for drawing, or null exactly when
  // Read would leave the list empty. This one reads and prepares afresh on
  // every call.
  virtual std::shared_ptr<const SongTexts> Prepared(int64_t n);

  // Whether Prepared is the cheaper way in: true where prepared texts are
  // kept; otherwise picks Read and prepare only the text they draw.
  virtual bool KeepsPrepared() const { return false; }
};

// Reads afresh from the archive on every call: the song record, then the
// lyric record of each entry that claims one.
class ArchiveLyricTexts : public LyricTexts {
 public:
  // `df` is not owned and must outlive this object.
  explicit ArchiveLyricTexts(vesk::Vesk* df) : df_(df) {}

  // Each text keeps its song record alive, so the back-links from the text to
  // its entry and song stay valid as long as the text is held.
  void Read(int64_t n, std::vector<LyricText>* texts) override;

 private:
  vesk::Vesk* df_;
};

}  // namespace kelo

#endif  // SERVER_LYRIC_LYRIC_TEXTS_H_
