// ASCII case folding for protocol tokens (header names, schemes, codings),
// which compare without regard to case in ASCII only: bytes outside A-Z,
// UTF-8 included, compare exactly. Beast's own iequals is not used: it reads
// a byte past the end of its arguments when they differ only in their last
// byte.
#ifndef BASE_ASCII_H_
#define BASE_ASCII_H_

#include <string_view>

namespace kelo::base {

// `c` with A-Z mapped to a-z; every other byte unchanged.
constexpr char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether `a` and `b` are equal once A-Z are folded to a-z.
constexpr bool EqualsFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

// Whether `text` begins with `prefix`, folded as EqualsFoldAscii.
constexpr bool StartsWithFoldAscii(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualsFoldAscii(text.substr(0, prefix.size()), prefix);
}

}  // namespace kelo::base

#endif  // BASE_ASCII_H_
