#include "tools/song_json.h"

#include <memory>

#include "text/json_string.h"

namespace kelo::tools {
namespace {

void appendLyric(std::string* out, vesk::SongEntry& entry) {
  std::shared_ptr<vesk::SongLyric> lyric;
  vesk::Error err = entry.GetLyric(&lyric);
  if (err || !lyric) {
    *out += ", \"LyricError\": ";
    AppendJSONString(err ? err.Text() : "no lyric", out);
    return;
  }
  *out += ", \"Lines\": [";
  std::string_view body = lyric->Body;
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
  bool notFound = false;
  vesk::Error err = song.HTMLIsNotFound(&notFound);
  if (!err) return notFound ? "nothing-found" : "song-list";
  return "invalid: " + err.Text();
}

}  // namespace

std::string SongToJSON(vesk::Song& song) {
  std::string out = "{\n  \"Number\": " + std::to_string(song.GetIndex()) +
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
    return out;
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
  }
  out += first ? "]\n}\n" : "\n  ]\n}\n";
  return out;
}

}  // namespace kelo::tools
