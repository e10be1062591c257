#include "text/json_string.h"

#include "text/utf8.h"

namespace kelo {
namespace {

constexpr char kHex[] = "0123456789abcdef";

bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

void appendByteEscape(unsigned char b, std::string* out) {
  out->append("\\u00");
  out->push_back(kHex[b >> 4]);
  out->push_back(kHex[b & 0xF]);
}

// The end of the run of bytes from `i` on that AppendJSONString writes as
// they are: the first byte that starts an escape, or the end of `s`.
size_t plainEnd(std::string_view s, size_t i) {
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b < 0x20 || b == '"' || b == '\\' || b == '<' || b == '>' || b == '&') return i;
      ++i;
      continue;
    }
    // The two- and three-byte forms, all of Japanese text, are checked here
    // as DecodeRune would check them: continuation bytes 80-BF, no overlong
    // form (E0 needs A0-BF next), no surrogate (ED needs 80-9F next).
    if (b >= 0xC2 && b <= 0xDF && i + 1 < s.size() && isContinuation(s[i + 1])) {
      i += 2;
      continue;
    }
    if (b >= 0xE0 && b <= 0xEF && i + 2 < s.size() && isContinuation(s[i + 1]) &&
        isContinuation(s[i + 2])) {
      const auto second = static_cast<unsigned char>(s[i + 1]);
      const bool valid = (b != 0xE0 || second >= 0xA0) && (b != 0xED || second <= 0x9F);
      // U+2028 and U+2029, E2 80 A8 and E2 80 A9, are escaped.
      const bool separator =
          b == 0xE2 && second == 0x80 && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9');
      if (valid && !separator) {
        i += 3;
        continue;
      }
    }
    char32_t r;
    const size_t len = DecodeRune(s.substr(i), &r);
    if (r == kInvalidRune || r == 0x2028 || r == 0x2029) return i;
    i += len;
  }
  return i;
}

}  // namespace

void AppendJSONString(std::string_view s, std::string* out) {
  out->push_back('"');
  for (size_t i = 0;;) {
    // Bytes that go out as they are, appended a run at a time.
    const size_t end = plainEnd(s, i);
    out->append(s.substr(i, end - i));
    if (end == s.size()) break;
    const auto b = static_cast<unsigned char>(s[end]);
    i = end + 1;
    if (b < 0x80) {
      switch (b) {
        case '"':
          out->append("\\\"");
          break;
        case '\\':
          out->append("\\\\");
          break;
        case '\n':
          out->append("\\n");
          break;
        case '\r':
          out->append("\\r");
          break;
        default:
          appendByteEscape(b, out);
      }
      continue;
    }
    char32_t r;
    i = end + DecodeRune(s.substr(end), &r);
    if (r == kInvalidRune) {
      out->append("\\ufffd");
    } else if (r == 0x2028) {
      out->append("\\u2028");
    } else {
      out->append("\\u2029");
    }
  }
  out->push_back('"');
}

bool IsJSONPlain(std::string_view s) { return plainEnd(s, 0) == s.size(); }

}  // namespace kelo
