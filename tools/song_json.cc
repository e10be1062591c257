#include "tools/song_json.h"

#include <cstdio>
#include <memory>

namespace kelo::tools {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Length of the well-formed UTF-8 sequence at the start of `s`, or 0
// (RFC 3629: no overlong forms, no surrogates, nothing above U+10FFFF).
size_t utf8SequenceLength(std::string_view s) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < s.size() && byte(i) >= lo && byte(i) <= hi;
  };
  unsigned char b = byte(0);
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) return cont(1) ? 2 : 0;
  if (b >= 0xE0 && b <= 0xEF) {
    unsigned char lo = b == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = b == 0xED ? 0x9F : 0xBF;
    return cont(1, lo, hi) && cont(2) ? 3 : 0;
  }
  if (b >= 0xF0 && b <= 0xF4) {
    unsigned char lo = b == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = b == 0xF4 ? 0x8F : 0xBF;
    return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

void appendLyric(std::string* out, vesk::SongEntry& entry) {
  std::shared_ptr<vesk::SongLyric> lyric;
  vesk::Error err = entry.GetLyric(&lyric);
  if (err || !lyric) {
    *out += ", \"LyricError\": ";
    AppendJSONString(out, err ? err.Text() : "no lyric");
    return;
  }
  *out += ", \"Lines\": [";
  std::string_view body = lyric->Body;
  for (bool first = true;; first = false) {
    size_t lf = body.find('\n');
    *out += first ? "\n        " : ",\n        ";
    AppendJSONString(out, body.substr(0, lf));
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

void AppendJSONString(std::string* out, std::string_view text) {
  out->push_back('"');
  while (!text.empty()) {
    auto c = static_cast<unsigned char>(text[0]);
    size_t len = utf8SequenceLength(text);
    if (len == 0) {
      *out += kReplacement;
      text.remove_prefix(1);
      continue;
    }
    switch (c) {
      case '"':
        *out += "\\\"";
        break;
      case '\\':
        *out += "\\\\";
        break;
      case '\n':
        *out += "\\n";
        break;
      case '\r':
        *out += "\\r";
        break;
      case '\t':
        *out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          *out += buf;
        } else {
          out->append(text.substr(0, len));
        }
    }
    text.remove_prefix(len);
  }
  out->push_back('"');
}

std::string SongToJSON(vesk::Song& song) {
  std::string out = "{\n  \"Number\": " + std::to_string(song.GetIndex()) +
                    ",\n  \"Received\": " + std::to_string(song.Received) +
                    ",\n  \"HTMLBytes\": " + std::to_string(song.HTML ? song.HTML->size() : 0) +
                    ",\n  \"Page\": ";
  AppendJSONString(&out, song.HTML ? pageClass(song) : "invalid: no page stored");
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
    AppendJSONString(&out, entry->Title);
    out += entry->HasLyric ? ", \"HasLyric\": true" : ", \"HasLyric\": false";
    if (entry->HasLyric) appendLyric(&out, *entry);
    out += "}";
  }
  out += first ? "]\n}\n" : "\n  ]\n}\n";
  return out;
}

}  // namespace kelo::tools
