// A stored song as JSON, for operators who inspect the archive.
#ifndef TOOLS_SONG_JSON_H_
#define TOOLS_SONG_JSON_H_

#include <string>
#include <string_view>

#include "vesk/song.h"

namespace kelo::tools {

// Appends `text` to *out as a JSON string with its quotes. Quote, backslash
// and control characters are escaped; bytes that are not UTF-8 become U+FFFD,
// so the output is valid JSON whatever the archive holds.
void AppendJSONString(std::string* out, std::string_view text);

// The song as an indented JSON object:
//   {"Number": n, "Received": s, "HTMLBytes": n, "Page": "song-list" |
//    "nothing-found" | "invalid: <why>", "Entries": null | [{"Title": t,
//    "HasLyric": b, "Lines": [line...] | "LyricError": text}...]}
// "Lines" is the lyric text split at line feeds, empty lines kept. Lyrics
// are read through GetLyric, so `song` must have been read from an archive
// that is still open.
std::string SongToJSON(vesk::Song& song);

}  // namespace kelo::tools

#endif  // TOOLS_SONG_JSON_H_
