#include "server/handlers/seed_scan.h"

#include <cstddef>

namespace kelo {
namespace {

// The length of the white space character that begins `s`, or 0. The set is
// the one a "%d" scan skips: ASCII \t \v \f \r and space, and the Unicode
// spaces U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F,
// U+205F and U+3000, matched here by their UTF-8 bytes. A line feed is not
// skipped: before the number it ends the scan with a failure.
size_t spaceLength(std::string_view s) {
  auto byte = [&s](size_t i) { return static_cast<unsigned char>(s[i]); };
  switch (byte(0)) {
    case '\t':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
      return 1;
    case 0xc2:
      return s.size() >= 2 && (byte(1) == 0x85 || byte(1) == 0xa0) ? 2 : 0;
    case 0xe1:
      return s.size() >= 3 && byte(1) == 0x9a && byte(2) == 0x80 ? 3 : 0;
    case 0xe2:
      if (s.size() < 3) return 0;
      if (byte(1) == 0x80) {
        unsigned c = byte(2);
        return (c >= 0x80 && c <= 0x8a) || c == 0xa8 || c == 0xa9 || c == 0xaf ? 3 : 0;
      }
      return byte(1) == 0x81 && byte(2) == 0x9f ? 3 : 0;
    case 0xe3:
      return s.size() >= 3 && byte(1) == 0x80 && byte(2) == 0x80 ? 3 : 0;
    default:
      return 0;
  }
}

}  // namespace

bool ScanSeed(std::string_view text, int64_t* seed) {
  while (!text.empty()) {
    size_t n = spaceLength(text);
    if (n == 0) break;
    text.remove_prefix(n);
  }
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // Accumulate as a negative number so that the lowest value, whose magnitude
  // has no positive counterpart, needs no special case.
  constexpr int64_t kMin = INT64_MIN;
  int64_t value = 0;
  size_t digits = 0;
  bool overflow = false;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    ++digits;
    int d = c - '0';
    if (value < (kMin + d) / 10) overflow = true;  // keeps reading the whole run
    if (!overflow) value = value * 10 - d;
  }
  if (digits == 0 || overflow) return false;
  if (!negative) {
    if (value == kMin) return false;
    value = -value;
  }
  *seed = value;
  return true;
}

}  // namespace kelo
