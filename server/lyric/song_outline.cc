/*
 * Condenses a song's prepared texts into line counts, entry positions and titles, so one candidate
 * can be read again by itself. Make walks both inputs in step and gives up at the first mismatch;
 * ReadText hands the reader what Make stored.
 */
#include "server/lyric/song_outline.h"

#include "server/lyric/lyric_texts.h"
#include "vesk/song.h"

namespace kelo {

std::shared_ptr<const SongOutline> SongOutline::Make(const SongTexts& texts,
                                                     const std::vector<LyricText>& read,
                                                     LyricTexts* reader) {
  // The loop below indexes both lists by the same t.
  if (read.size() != texts.TextCount()) return nullptr;
  auto outline = std::make_shared<SongOutline>();
  outline->reader_ = reader;
  outline->no_ = texts.No();
  outline->songBytes_ = texts.Bytes();
  outline->candidates_.reserve(read.size());
  outline->lineCounts_.reserve(read.size());
  size_t titleBytes = 0;
  for (const LyricText& text : read) titleBytes += text.Title.size();
  outline->titles_.reserve(titleBytes);
  for (size_t t = 0; t < read.size(); ++t) {
    const vesk::SongEntry* entry = read[t].Text->GetParent();
    // ReadText later asks by song number, position and title, so number and title must agree here.
    if (entry == nullptr || entry->GetParent() == nullptr ||
        entry->GetParent()->GetIndex() != texts.No() || read[t].Title != texts.Title(t)) {
      return nullptr;
    }
    outline->titles_ += read[t].Title;
    // The end is taken after the append: titles of 2 and 3 bytes give ends 2 and 5.
    outline->candidates_.push_back({entry->GetIndex(), outline->titles_.size()});
    outline->lineCounts_.push_back(texts.LineCount(t));
  }
  // The object with its shared owner's control block, then its three
  // vectors' blocks.
  outline->heapBytes_ =
      HeapBytes(sizeof(SongOutline) + 2 * sizeof(long)) +
      HeapBytes(outline->candidates_.capacity() * sizeof(Candidate)) +
      HeapBytes(outline->lineCounts_.capacity() * sizeof(uint32_t)) +
      (outline->titles_.capacity() > 15 ? HeapBytes(outline->titles_.capacity() + 1) : 0);
  return outline;
}

std::shared_ptr<const SongTexts> SongOutline::ReadText(size_t text) const {
  return reader_->PreparedText(no_, Position(text), Title(text));
}

std::string_view SongOutline::Title(size_t text) const {
  // With ends 2 and 5, title 1 is the 3 bytes from offset 2; the view is valid only while the
  // outline lives.
  const size_t begin = text == 0 ? 0 : candidates_[text - 1].titleEnd;
  return std::string_view(titles_).substr(begin, candidates_[text].titleEnd - begin);
}

}  // namespace kelo
