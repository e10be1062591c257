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

std::string_view TrimWhiteSpace(std::string_view s) {
  // Decoding runs forward over the whole string: whether a byte belongs to a
  // valid sequence depends on the bytes before it, which a scan from the end
  // would have to guess.
  size_t begin = s.size(), end = 0;
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    const size_t len = DecodeRune(s.substr(i), &r);
    if (!IsWhiteSpace(r)) {
      if (begin == s.size()) begin = i;
      end = i + len;
    }
    i += len;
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
