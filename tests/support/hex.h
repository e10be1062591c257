// Byte strings written as spaced hexadecimal ("83 a7 45"), for tests that pin
// stored bytes.
#ifndef TESTS_SUPPORT_HEX_H_
#define TESTS_SUPPORT_HEX_H_

#include <string>
#include <string_view>

namespace testing_support {

// "83 a7 45" -> the three bytes; spaces are ignored.
inline std::string FromHex(std::string_view text) {
  std::string out;
  int nibbles = 0, byte = 0;
  for (char c : text) {
    if (c == ' ') continue;
    byte = byte * 16 + (c <= '9' ? c - '0' : c - 'a' + 10);
    if (++nibbles == 2) {
      out.push_back(static_cast<char>(byte));
      nibbles = byte = 0;
    }
  }
  return out;
}

// The bytes as lower-case hexadecimal pairs separated by single spaces.
inline std::string ToHex(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

}  // namespace testing_support

#endif  // TESTS_SUPPORT_HEX_H_
