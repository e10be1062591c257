// What a pick needs of a song before its draws name a text: how many
// candidates the song has, how many lines each one has, and where each one's
// lyric record is. A read cache that cannot keep a song keeps its outline,
// which is a few dozen bytes per candidate where the prepared texts are
// kilobytes: a later pick of the song then draws from the outline and reads
// only the one lyric record it drew, not the song record and every lyric
// record of the song.
//
// The counts are those of the song's prepared texts (SongTexts), so a pick
// from the outline makes exactly the draws it would make from them, and the
// one text read afresh is prepared exactly as it is among the others.
//
// Thread-safety: immutable once made; any number of threads may read one.
#ifndef SERVER_LYRIC_SONG_OUTLINE_H_
#define SERVER_LYRIC_SONG_OUTLINE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/lyric/song_texts.h"

namespace kelo {

class LyricTexts;

class SongOutline {
 public:
  // The outline of `texts`, the prepared texts of `read`, the candidates of
  // one song as ArchiveLyricTexts::Read gives them, which `reader` (not
  // owned, outliving the outline) reads one by one (PreparedText); null
  // when a candidate's text was not read from an entry of a stored song,
  // which leaves no record to read it from again.
  static std::shared_ptr<const SongOutline> Make(const SongTexts& texts,
                                                 const std::vector<LyricText>& read,
                                                 LyricTexts* reader);

  // Candidate `text` read and prepared alone, through the reader; null when
  // it cannot be read.
  std::shared_ptr<const SongTexts> ReadText(size_t text) const;

  int64_t No() const { return no_; }
  size_t TextCount() const { return candidates_.size(); }
  const uint32_t* LineCounts() const { return lineCounts_.data(); }
  // The entry position of candidate `text`, whose lyric record holds it.
  int64_t Position(size_t text) const { return candidates_[text].position; }
  std::string_view Title(size_t text) const;
  // SongTexts::Bytes of the prepared texts this outlines.
  size_t SongBytes() const { return songBytes_; }

  // What the outline occupies on the heap, in allocator bytes.
  size_t Bytes() const { return heapBytes_; }

 private:
  struct Candidate {
    int64_t position;
    size_t titleEnd;  // in titles_
  };

  LyricTexts* reader_ = nullptr;
  int64_t no_ = 0;
  size_t songBytes_ = 0;
  size_t heapBytes_ = 0;
  std::vector<Candidate> candidates_;
  std::vector<uint32_t> lineCounts_;
  std::string titles_;
};

}  // namespace kelo

#endif  // SERVER_LYRIC_SONG_OUTLINE_H_
