// JSON string literals in the form the lyric document fixes to the byte.
//
// Written by hand because the escapes are part of the served document and no
// general JSON writer escapes exactly this set:
//   "  -> \"      \  -> \\      LF -> \n      CR -> \r
//   other bytes below 0x20, and < > &      -> \u00xx (lower-case hex)
//   U+2028, U+2029                         -> \u2028, \u2029
//   each byte outside a valid UTF-8 sequence -> \ufffd
//   everything else, Japanese text included, as itself
//
// Thread-safety: pure function.
#ifndef TEXT_JSON_STRING_H_
#define TEXT_JSON_STRING_H_

#include <string>
#include <string_view>

namespace kelo {

// Appends `s` to *out as a quoted JSON string. Never fails.
void AppendJSONString(std::string_view s, std::string* out);

// Whether AppendJSONString writes `s` as it is between its quotes: no byte
// of it needs an escape. Text that is checked once and written many times
// can then be copied.
bool IsJSONPlain(std::string_view s);

}  // namespace kelo

#endif  // TEXT_JSON_STRING_H_
