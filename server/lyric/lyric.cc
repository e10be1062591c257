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

}  // namespace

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
  // Room for the usual document up front: growing it costs several copies.
  size_t room = 64;
  for (const LyricLine& line : Body) {
    if (line.IsBlank()) continue;
    room += 48 + line.Body().size();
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
    out->append("{\"Source\":");
    if (std::optional<LyricSource> source = line.Source()) {
      out->append("{\"No\":");
      appendInt(source->No, out);
      out->append(",\"Title\":");
      AppendJSONString(source->Title, out);
      out->push_back('}');
    } else {
      out->append("null");
    }
    out->append(",\"Body\":");
    AppendJSONString(line.Body(), out);
    out->push_back('}');
  }
  out->append("]}");
}

}  // namespace kelo
