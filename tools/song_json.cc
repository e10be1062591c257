#include "tools/song_json.h"

#include <memory>

#include "text/json_string.h"
#include "tools/store_page.h"

namespace kelo::tools {
namespace {

void appendLyric(std::string* out, vesk::SongEntry& entry) {
  std::shared_ptr<vesk::SongLyric> lyric;
  vesk::Error err = entry.GetLyric(&lyric);
  // Success with a null lyric is handled too, since the body is read through the pointer below.
  if (err || !lyric) {
    *out += ", \"LyricError\": ";
    AppendJSONString(err ? err.Text() : "no lyric", out);
    return;
  }
  *out += ", \"Lines\": [";
  // This view points into the lyric, which the shared pointer above keeps alive until the function
  // returns.
  std::string_view body = lyric->Body;
  // The break comes after the append, so an empty body gives one empty line and a trailing line
  // feed a last empty one.
  for (bool first = true;; first = false) {
    size_t lf = body.find('\n');
    *out += first ? "\n        " : ",\n        ";
    AppendJSONString(body.substr(0, lf), out);
    if (lf == std::string_view::npos) break;
    body.remove_prefix(lf + 1);
  }
  *out += "\n      ]";
}

std::string pageClass(vesk::Song& song) {
  // A page stored before pages were capped may parse into many times what
  // the cap allows, a gigabyte of tree for a class name.
  song.LimitParse(kMaxPagePieces);
  bool notFound = false;
  vesk::Error err = song.HTMLIsNotFound(&notFound);
  if (!err) return notFound ? "nothing-found" : "song-list";
  if (err.IsTooLarge()) return "not classified: " + err.Text();
  return "invalid: " + err.Text();
}

// Writes song as SongToJSON does, handing `flush` what it has made after
// each entry.
template <typename Flush>
void writeSong(vesk::Song& song, std::string& out, Flush flush) {
  out += "{\n  \"Number\": " + std::to_string(song.GetIndex()) +
         ",\n  \"Received\": " + std::to_string(song.Received) +
         ",\n  \"HTMLBytes\": " + std::to_string(song.HTML ? song.HTML->size() : 0) +
         ",\n  \"Page\": ";
  AppendJSONString(song.HTML ? pageClass(song) : "invalid: no page stored", &out);
  // Classified: the parsed page, many times the page's size, need not stay
  // beside the entries, lyrics and text made below.
  song.DropDocument();
  out += ",\n  \"Entries\": ";
  if (!song.Entries) {
    out += "null\n}\n";
    return;
  }
  out += "[";
  bool first = true;
  for (const auto& entry : *song.Entries) {
    out += first ? "\n    " : ",\n    ";
    first = false;
    if (!entry) {
      out += "null";
      continue;
    }
    out += "{\"Title\": ";
    AppendJSONString(entry->Title, &out);
    out += entry->HasLyric ? ", \"HasLyric\": true" : ", \"HasLyric\": false";
    if (entry->HasLyric) appendLyric(&out, *entry);
    out += "}";
    flush(out);
  }
  out += first ? "]\n}\n" : "\n  ]\n}\n";
}

}  // namespace

std::string SongToJSON(vesk::Song& song) {
  std::string out;
  writeSong(song, out, [](std::string&) {});
  return out;
}

void WriteSongJSON(vesk::Song& song, std::ostream& out) {
  std::string text;
  writeSong(song, text, [&](std::string& made) {
    if (made.size() < 64 * 1024) return;
    out << made;
    made.clear();
  });
  out << text;
}

}  // namespace kelo::tools
