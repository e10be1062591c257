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
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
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
        case '<':
        case '>':
        case '&':
          appendByteEscape(b, out);
          break;
        default:
          if (b < 0x20) {
            appendByteEscape(b, out);
          } else {
            out->push_back(static_cast<char>(b));
          }
      }
      ++i;
      continue;
    }
    char32_t r;
    const size_t len = DecodeRune(s.substr(i), &r);
    if (r == kInvalidRune) {
      out->append("\\ufffd");
    } else if (r == 0x2028) {
      out->append("\\u2028");
    } else if (r == 0x2029) {
      out->append("\\u2029");
    } else {
      out->append(s.substr(i, len));
    }
    i += len;
  }
  out->push_back('"');
}

}  // namespace kelo
