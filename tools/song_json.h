// A stored song as JSON, for operators who inspect the archive.
#ifndef TOOLS_SONG_JSON_H_
#define TOOLS_SONG_JSON_H_

#include <ostream>
#include <string>

#include "vesk/song.h"

namespace kelo::tools {

// The song as an indented JSON object:
//   {"Number": n, "Received": s, "HTMLBytes": n, "Page": "song-list" |
//    "nothing-found" | "invalid: <why>", "Entries": null | [{"Title": t,
//    "HasLyric": b, "Lines": [line...] | "LyricError": text}...]}
// "Lines" is the lyric text split at line feeds, empty lines kept. Lyrics
// are read through GetLyric, so `song` must have been read from an archive
// that is still open. Strings are escaped as in the lyric JSON, which keeps
// the output valid whatever bytes the archive holds.
std::string SongToJSON(vesk::Song& song);

// SongToJSON written to `out` an entry at a time, so that a record of many
// entries shows from its start while the rest is read. A page that parses
// into more than kMaxPagePieces pieces (stored by an earlier version) is
// not parsed past them: its "Page" is "not classified: <why>" and its
// entries follow as stored.
void WriteSongJSON(vesk::Song& song, std::ostream& out);

}  // namespace kelo::tools

#endif  // TOOLS_SONG_JSON_H_
