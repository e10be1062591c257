#include "text/json_string.h"

#include "text/utf8.h"

namespace kelo {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendByteEscape(unsigned char b, std::string* out) {
  out->append("\\u00");
  out->push_back(kHex[b >> 4]);
  out->push_back(kHex[b & 0xF]);
}

}  // namespace

void AppendJSONString(std::string_view s, std::string* out) {
  out->push_back('"');
  // Bytes that go out as they are, appended a run at a time.
  size_t plain = 0;
  size_t i = 0;
  auto flush = [&] { out->append(s.substr(plain, i - plain)); };
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&') {
        ++i;
        continue;
      }
      flush();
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
      plain = ++i;
      continue;
    }
    char32_t r;
    const size_t len = DecodeRune(s.substr(i), &r);
    if (r != kInvalidRune && r != 0x2028 && r != 0x2029) {
      i += len;
      continue;
    }
    flush();
    if (r == kInvalidRune) {
      out->append("\\ufffd");
    } else if (r == 0x2028) {
      out->append("\\u2028");
    } else {
      out->append("\\u2029");
    }
    plain = i += len;
  }
  flush();
  out->push_back('"');
}

}  // namespace kelo
