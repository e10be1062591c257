// UTF-8 decoding for trimming and JSON escaping.
//
// Both treat each byte that is not part of a valid UTF-8 sequence on its own
// (as a non-space when trimming, as U+FFFD in JSON), so decoding is strict:
// overlong forms, surrogates and code points above U+10FFFF are invalid, and a
// cut-off sequence is invalid byte by byte.
//
// Thread-safety: pure functions.
#ifndef TEXT_UTF8_H_
#define TEXT_UTF8_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace kelo {

inline constexpr char32_t kInvalidRune = 0xFFFFFFFF;

namespace utf8_internal {
// DecodeRune and IsWhiteSpace in full, for every input; those two answer
// the common inputs inline first.
size_t DecodeAnyRune(std::string_view s, char32_t* rune);
bool WhiteSpaceSetHas(char32_t r);
}  // namespace utf8_internal

// Decodes the sequence at the start of the non-empty `s` into *rune and
// returns its length in bytes (1 to 4). A byte that does not begin a valid
// sequence gives kInvalidRune and length 1.
//
// Inline for ASCII and for the three-byte sequences whose lead (E1-EC,
// EE-EF) puts no narrower range on the second byte, which is most of
// Japanese text; the rest goes to the full decoder.
inline size_t DecodeRune(std::string_view s, char32_t* rune) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  if (p[0] < 0x80) {
    *rune = p[0];
    return 1;
  }
  if (s.size() >= 3 && ((p[0] >= 0xE1 && p[0] <= 0xEC) || p[0] >= 0xEE) && p[0] <= 0xEF &&
      (p[1] & 0xC0) == 0x80 && (p[2] & 0xC0) == 0x80) {
    *rune = (char32_t{p[0] & 0x0Fu} << 12) | (char32_t{p[1] & 0x3Fu} << 6) | (p[2] & 0x3Fu);
    return 3;
  }
  return utf8_internal::DecodeAnyRune(s, rune);
}

// Appends the UTF-8 form of `r`, a valid code point (not kInvalidRune, not a
// surrogate), to *out.
void AppendRune(char32_t r, std::string* out);

// Whether `r` is in the Unicode 6.2 White_Space set. Inline for what lies
// between its members (most letters, every ideograph past U+3000).
inline bool IsWhiteSpace(char32_t r) {
  if (r > 0x3000 || (r > 0x20 && r < 0x85)) return false;
  return utf8_internal::WhiteSpaceSetHas(r);
}

// `s` without its leading and trailing White_Space characters; a view into s.
std::string_view TrimWhiteSpace(std::string_view s);

}  // namespace kelo

#endif  // TEXT_UTF8_H_
