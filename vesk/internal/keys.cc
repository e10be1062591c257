/*
 * Builds store keys from fixed text and decimal numbers: position 3 of song 12 gives
 * "no12-lyric3".
 */
#include "vesk/internal/keys.h"

#include <charconv>

namespace vesk::internal {

namespace {

void appendNumber(std::string* out, int64_t v) {
  // INT64_MIN needs 20 characters, so to_chars cannot run out of room.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out->append(buf, end);
}

}  // namespace

std::string SongKey(int64_t n) {
  std::string key = "no";
  appendNumber(&key, n);
  return key;
}

std::string LyricKey(int64_t n, int64_t p) {
  std::string key = SongKey(n);
  key += "-lyric";
  appendNumber(&key, p);
  return key;
}

}  // namespace vesk::internal
