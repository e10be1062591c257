// The one seam through which line picks read the archive: given a song number,
// the lyric texts a pick may choose from. A read cache can be put behind it
// without touching the draw logic.
#ifndef SERVER_LYRIC_LYRIC_TEXTS_H_
#define SERVER_LYRIC_LYRIC_TEXTS_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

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

// Thread-safety: implementations must allow concurrent Read calls, one per
// composing thread.
class LyricTexts {
 public:
  virtual ~LyricTexts() = default;

  // Replaces *texts with the lyric texts of song `n`: one per entry that has
  // a readable text, in entry order. Leaves *texts empty when song n can't be
  // read or none of its entries yields a text; the reason is not reported,
  // since every such song costs a pick the same single try.
  virtual void Read(int64_t n, std::vector<LyricText>* texts) = 0;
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
