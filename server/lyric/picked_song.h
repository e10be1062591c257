// What a pick reads of a song before its draws name a line: the song's
// prepared texts, how many candidates they hold and how many lines each has.
//
// A pick's draws depend on those counts, and the next pick's song on the
// draws, so a composition is a chain of reads of them. Where a cache keeps
// every song's counts apart from the texts, in one small table, that chain
// waits on the table, which stays in the processor's cache, and not on the
// songs' blocks, which over a large archive rarely are; a block is read only
// to write the lines that were drawn from it.
//
// Thread-safety: a value; the texts it refers to are immutable.
#ifndef SERVER_LYRIC_PICKED_SONG_H_
#define SERVER_LYRIC_PICKED_SONG_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "server/lyric/song_outline.h"
#include "server/lyric/song_texts.h"

namespace kelo {

class PickedSong {
 public:
  // A song that yields no texts.
  PickedSong() = default;

  // Counts read from the texts themselves.
  explicit PickedSong(std::shared_ptr<const SongTexts> texts) : texts_(std::move(texts)) {}

  // Counts kept apart: lineCounts[t] is LineCount(t) of `texts`, for each of
  // its `textCount` candidates, and lives at least as long as the texts.
  PickedSong(std::shared_ptr<const SongTexts> texts, const uint32_t* lineCounts, size_t textCount)
      : texts_(std::move(texts)), lineCounts_(lineCounts), textCount_(textCount) {}

  // A song known by its outline alone: its counts are the outline's, and
  // TakeText reads the text drawn.
  explicit PickedSong(std::shared_ptr<const SongOutline> outline)
      : lineCounts_(outline->LineCounts()),
        textCount_(outline->TextCount()),
        outline_(std::move(outline)) {}

  // Whether the song yields texts, held or outlined.
  bool Yields() const { return texts_ != nullptr || outline_ != nullptr; }

  // Null for a song that yields no texts, and for one known by its outline.
  const std::shared_ptr<const SongTexts>& Texts() const { return texts_; }
  std::shared_ptr<const SongTexts> TakeTexts() && { return std::move(texts_); }

  // The texts that hold candidate *text: Texts() with *text as it is, or,
  // for an outlined song, that candidate read and prepared alone, *text then
  // 0; null when it cannot be read.
  std::shared_ptr<const SongTexts> TakeText(uint32_t* text) && {
    if (outline_ == nullptr) return std::move(texts_);
    const size_t drawn = *text;
    *text = 0;
    return outline_->ReadText(drawn);
  }

  // Those of the song; only for a song that yields texts.
  size_t TextCount() const { return lineCounts_ != nullptr ? textCount_ : texts_->TextCount(); }
  uint32_t LineCount(size_t text) const {
    return lineCounts_ != nullptr ? lineCounts_[text] : texts_->LineCount(text);
  }

 private:
  std::shared_ptr<const SongTexts> texts_;
  const uint32_t* lineCounts_ = nullptr;
  size_t textCount_ = 0;
  std::shared_ptr<const SongOutline> outline_;
};

}  // namespace kelo

#endif  // SERVER_LYRIC_PICKED_SONG_H_
