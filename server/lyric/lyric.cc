#include "server/lyric/lyric.h"

#include "text/json_string.h"

namespace kelo {

std::string Lyric::String() const {
  std::string out;
  for (size_t i = 0; i < Body.size(); ++i) {
    if (i > 0) out.push_back('\n');
    if (Body[i] != nullptr) out.append(Body[i]->Body);
  }
  return out;
}

std::string Lyric::JSON() const {
  // The member order and the absence of white space are part of the served
  // document, so it is assembled here rather than by a general writer.
  // Room for the usual document up front: growing it costs several copies.
  size_t room = 64;
  for (const auto& line : Body) {
    if (line == nullptr) continue;
    room += 48 + line->Body.size();
    if (line->Source != nullptr) room += line->Source->Title.size();
  }
  std::string out;
  out.reserve(room);
  out.append("{\"MaxId\":").append(std::to_string(MaxId));
  out.append(",\"Seed\":").append(std::to_string(Seed)).append(",\"Body\":[");
  for (size_t i = 0; i < Body.size(); ++i) {
    if (i > 0) out.push_back(',');
    const LyricLine* line = Body[i].get();
    if (line == nullptr) {
      out.append("null");
      continue;
    }
    out.append("{\"Source\":");
    if (line->Source == nullptr) {
      out.append("null");
    } else {
      out.append("{\"No\":").append(std::to_string(line->Source->No)).append(",\"Title\":");
      AppendJSONString(line->Source->Title, &out);
      out.push_back('}');
    }
    out.append(",\"Body\":");
    AppendJSONString(line->Body, &out);
    out.push_back('}');
  }
  out.append("]}");
  return out;
}

}  // namespace kelo
