/*
 * Turns option text into booleans and 64-bit integers, and makes the errors that say why a text
 * was refused. Both parsers write *out only on success, so a value kind can parse straight into
 * its live value. ParseInt64 takes off the sign, then the base prefix, reads the rest unsigned and
 * applies the sign last.
 */
#include "server/flags/values.h"

#include <charconv>
#include <string>
#include <system_error>
#include <utility>

namespace kelo::flags {

// The extern declarations in the header give these constants external linkage; a const at
// namespace scope would otherwise be local to this file.
const base::Error ErrParse = base::Error::New(base::Error::Kind::kParse, "parse error");
const base::Error ErrRange = base::Error::New(base::Error::Kind::kOutOfRange, "value out of range");

base::Error Refused(std::string reason) {
  return base::Error::New(base::Error::Kind::kInvalidArgument, std::move(reason));
}

base::Error ParseBool(std::string_view text, bool* out) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  // Whole, case-sensitive matches only: "tRUE" and "yes" are refused.
  for (std::string_view t : kTrue) {
    if (text == t) {
      *out = true;
      return {};
    }
  }
  for (std::string_view f : kFalse) {
    if (text == f) {
      *out = false;
      return {};
    }
  }
  return ErrParse;
}

base::Error ParseInt64(std::string_view text, int64_t* out) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  // Needs two characters, so "0" alone stays a decimal zero. "-0x1F" arrives here as "0x1F" and
  // ends as -31.
  if (text.size() >= 2 && text[0] == '0') {
    switch (text[1]) {
      case 'x':
      case 'X':
        base = 16;
        text.remove_prefix(2);
        break;
      case 'b':
      case 'B':
        base = 2;
        text.remove_prefix(2);
        break;
      case 'o':
      case 'O':
        base = 8;
        text.remove_prefix(2);
        break;
      default:
        // "010" becomes "10" in base 8, which is 8; "08" leaves "8", no octal digit, and is
        // refused.
        base = 8;
        text.remove_prefix(1);
        break;
    }
  }
  // from_chars accepts a sign of its own; the sign was taken above, so any
  // left here is a syntax error.
  if (text.empty() || text[0] == '-' || text[0] == '+') return ErrParse;
  uint64_t magnitude = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, magnitude, base);
  if (ec == std::errc::result_out_of_range) {
    // Keep scanning to tell a long number from garbage after digits.
    while (ptr != end) {
      uint64_t digit = 0;
      auto next = std::from_chars(ptr, ptr + 1, digit, base);
      if (next.ec != std::errc()) return ErrParse;
      ++ptr;
    }
    return ErrRange;
  }
  // Catches text without a leading digit and text left after the digits, as in "1.5".
  if (ec != std::errc() || ptr != end) return ErrParse;
  constexpr uint64_t kMaxPositive = static_cast<uint64_t>(INT64_MAX);
  if (negative) {
    // The negative side reaches one further, to 2^63. That magnitude maps directly to INT64_MIN,
    // since negating it as an int64_t would overflow.
    if (magnitude > kMaxPositive + 1) return ErrRange;
    *out = magnitude == kMaxPositive + 1 ? INT64_MIN : -static_cast<int64_t>(magnitude);
  } else {
    if (magnitude > kMaxPositive) return ErrRange;
    *out = static_cast<int64_t>(magnitude);
  }
  return {};
}

}  // namespace kelo::flags
