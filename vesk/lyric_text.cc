/*
 * Splits a lyric body at newlines, once into its non-empty lines and once into blocks that end at
 * blank lines.
 */
#include "vesk/song.h"

namespace vesk {

// The views point into Body and hold only while it is unchanged.
std::vector<std::string_view> SongLyric::GetLines() const {
  std::vector<std::string_view> lines;
  std::string_view rest = Body;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view piece = rest.substr(0, end);
    if (!piece.empty()) lines.push_back(piece);
    // Without this exit npos + 1 would wrap to 0 and the loop would never end.
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return lines;
}

// Each line gets its newline back: lines a, b, blank, c give one block of a and b and one of c,
// both ending in a newline.
std::vector<std::string> SongLyric::GetBlocks() const {
  std::vector<std::string> blocks;
  std::string block;
  std::string_view rest = Body;
  for (;;) {
    size_t end = rest.find('\n');
    std::string_view piece = rest.substr(0, end);
    if (piece.empty() && !block.empty()) {
      blocks.push_back(std::move(block));
      block.clear();
    } else {
      block.append(piece);
      block.push_back('\n');
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  if (!block.empty()) blocks.push_back(std::move(block));
  return blocks;
}

}  // namespace vesk
