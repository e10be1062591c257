#include "text/utf8.h"

namespace kelo {
namespace {

bool isContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

namespace utf8_internal {

size_t DecodeAnyRune(std::string_view s, char32_t* rune) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  const unsigned char b0 = p[0];
  *rune = kInvalidRune;
  if (b0 < 0x80) {
    *rune = b0;
    return 1;
  }
  // The allowed range of the second byte narrows for E0, ED, F0 and F4, which
  // is what rules out overlong forms, surrogates and values past U+10FFFF.
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t value;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    value = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    value = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    value = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  if (n < len || p[1] < lo || p[1] > hi) return 1;
  for (size_t i = 1; i < len; ++i) {
    if (!isContinuation(p[i])) return 1;
    value = (value << 6) | (p[i] & 0x3F);
  }
  *rune = value;
  return len;
}

bool WhiteSpaceSetHas(char32_t r) {
  switch (r) {
    case 0x0009:
    case 0x000A:
    case 0x000B:
    case 0x000C:
    case 0x000D:
    case 0x0020:
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x180E:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace utf8_internal

namespace {

// The length of the White_Space character that ends `s`, or 0 when `s` does
// not end in one. No set member takes four bytes.
size_t trailingWhiteSpace(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  if (n == 0) return 0;
  if (p[n - 1] < 0x80) return IsWhiteSpace(p[n - 1]) ? 1 : 0;
  for (size_t len = 2; len <= 3 && len <= n; ++len) {
    char32_t r;
    if (DecodeRune(s.substr(n - len), &r) == len) return IsWhiteSpace(r) ? len : 0;
  }
  return 0;
}

}  // namespace

std::string_view TrimWhiteSpace(std::string_view s) {
  // Whether a byte belongs to a valid sequence depends on the bytes before
  // it, but a valid sequence found at the very end is the one a decode from
  // the front ends with: its lead byte never continues another sequence.
  // And a last character in the set is such a sequence. So the end is found
  // from the back, without decoding the whole line.
  size_t end = s.size();
  while (const size_t len = trailingWhiteSpace(s.substr(0, end))) end -= len;
  size_t begin = 0;
  while (begin < end) {
    char32_t r;
    const size_t len = DecodeRune(s.substr(begin), &r);
    if (!IsWhiteSpace(r)) break;
    begin += len;
  }
  if (begin >= end) return s.substr(0, 0);
  return s.substr(begin, end - begin);
}

void AppendRune(char32_t r, std::string* out) {
  if (r < 0x80) {
    out->push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (r >> 6)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (r >> 12)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (r >> 18)));
    out->push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

}  // namespace kelo
