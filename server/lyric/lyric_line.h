// One line of a composed lyric and where it came from.
//
// Ownership: line records are shared. A catch line is one record placed at
// each of its positions, a pick that fills up repeats a record, and a read
// cache hands the same prepared records to every pick of their text.
#ifndef SERVER_LYRIC_LYRIC_LINE_H_
#define SERVER_LYRIC_LYRIC_LINE_H_

#include <cstdint>
#include <memory>
#include <string>

#include "vesk/song.h"

namespace kelo {

// Where a line came from: the song number and the title of its entry.
struct LyricSource {
  int64_t No = 0;
  std::string Title;
};

// One line of a lyric. A fallback line has null `source` and `Source`.
struct LyricLine {
  std::shared_ptr<const vesk::SongLyric> source;  // the text it was cut from
  std::shared_ptr<const LyricSource> Source;
  std::string Body;  // trimmed, never empty
};

}  // namespace kelo

#endif  // SERVER_LYRIC_LYRIC_LINE_H_
