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

// Decodes the sequence at the start of the non-empty `s` into *rune and
// returns its length in bytes (1 to 4). A byte that does not begin a valid
// sequence gives kInvalidRune and length 1.
size_t DecodeRune(std::string_view s, char32_t* rune);

// Appends the UTF-8 form of `r`, a valid code point (not kInvalidRune, not a
// surrogate), to *out.
void AppendRune(char32_t r, std::string* out);

// Whether `r` is in the Unicode 6.2 White_Space set.
bool IsWhiteSpace(char32_t r);

// `s` without its leading and trailing White_Space characters; a view into s.
std::string_view TrimWhiteSpace(std::string_view s);

}  // namespace kelo

#endif  // TEXT_UTF8_H_
