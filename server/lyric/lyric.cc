#include "server/lyric/lyric.h"

#include <charconv>

#include "text/json_string.h"

namespace kelo {
namespace {

void appendInt(int64_t v, std::string* out) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out->append(buf, end);
}

// A string checked once as needing no escape is copied between its quotes.
void appendString(std::string_view s, bool plain, std::string* out) {
  if (!plain) {
    AppendJSONString(s, out);
    return;
  }
  out->push_back('"');
  out->append(s);
  out->push_back('"');
}

}  // namespace

void LyricLine::AppendJSON(std::string* out) const {
  out->append("{\"Source\":");
  if (song_ != nullptr) {
    out->append("{\"No\":");
    appendInt(song_->No(), out);
    out->append(",\"Title\":");
    appendString(song_->Title(text_), song_->TitleIsJSONPlain(text_), out);
    out->push_back('}');
  } else {
    out->append("null");
  }
  out->append(",\"Body\":");
  appendString(Body(), song_ != nullptr && song_->LineIsJSONPlain(text_, line_), out);
  out->push_back('}');
}

std::string Lyric::String() const {
  std::string out;
  for (size_t i = 0; i < Body.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out.append(Body[i].Body());
  }
  return out;
}

std::string Lyric::JSON() const {
  std::string out;
  AppendJSON(&out);
  return out;
}

void Lyric::AppendJSON(std::string* out) const {
  // The member order and the absence of white space are part of the served
  // document, so it is assembled here rather than by a general writer.
  // The lines lie in as many songs' blocks, far apart: their memory is
  // asked for first, all at once, so that the misses overlap.
  for (const LyricLine& line : Body) line.Prefetch();
  // Room for the usual document up front: growing it costs several copies.
  size_t room = 64;
  for (const LyricLine& line : Body) {
    if (line.IsBlank()) continue;
    const std::string_view body = line.Body();
    __builtin_prefetch(body.data());
    room += 48 + body.size();
    if (std::optional<LyricSource> source = line.Source()) room += source->Title.size();
  }
  out->reserve(out->size() + room);
  out->append("{\"MaxId\":");
  appendInt(MaxId, out);
  out->append(",\"Seed\":");
  appendInt(Seed, out);
  out->append(",\"Body\":[");
  for (size_t i = 0; i < Body.size(); ++i) {
    if (i > 0) out->push_back(',');
    const LyricLine& line = Body[i];
    if (line.IsBlank()) {
      out->append("null");
      continue;
    }
    line.AppendJSON(out);
  }
  out->push_back(']');
  if (!Theme.empty()) {
    out->append(",\"Theme\":");
    AppendJSONString(Theme, out);
  }
  out->push_back('}');
}

}  // namespace kelo
