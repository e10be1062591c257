/*
 * Parses the text of the logger's options into a severity, a checked vmodule list, or a file and
 * line. Each Set validates the whole text before it assigns, so a refused value leaves the earlier
 * one in force, and an empty Error means success.
 */
#include "server/logging/logger_flags.h"

#include <charconv>

#include "base/ascii.h"
#include "server/flags/values.h"

namespace kelo::logging {
namespace {

constexpr const char* kSeverityNames[kNumSeverities] = {"INFO", "WARNING", "ERROR", "FATAL"};

// A plain decimal number, as written in a vmodule level or a line number.
bool parseDecimal(std::string_view text, int* out) {
  if (text.empty()) return false;
  // from_chars accepts a minus sign, so "-4" parses and callers must check the sign themselves.
  // Trailing characters and overflow are refused, but "1x" has already stored 1 in out by then.
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && ptr == text.data() + text.size();
}

}  // namespace

const char* SeverityName(int severity) {
  return severity >= 0 && severity < kNumSeverities ? kSeverityNames[severity] : "UNKNOWN";
}

base::Error SeverityValue::Set(std::string_view text) {
  for (int s = 0; s < kNumSeverities; ++s) {
    if (base::EqualsFoldAscii(text, kSeverityNames[s])) {
      value_ = static_cast<Severity>(s);
      return {};
    }
  }
  int64_t number = 0;
  if (base::Error err = flags::ParseInt64(text, &number)) return err;
  if (number < 0 || number >= kNumSeverities) return flags::ErrRange;
  value_ = static_cast<Severity>(number);
  return {};
}

base::Error VmoduleValue::Set(std::string_view text) {
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (item.empty()) continue;
    size_t eq = item.find('=');
    if (eq == 0 || eq == std::string_view::npos || eq + 1 == item.size() ||
        item.find('=', eq + 1) != std::string_view::npos) {
      return flags::Refused("syntax error: expect comma-separated list of filename=N");
    }
    int level = 0;
    if (!parseDecimal(item.substr(eq + 1), &level)) {
      return flags::Refused("syntax error: expect comma-separated list of filename=N");
    }
    if (level < 0) return flags::Refused("negative value for vmodule level");
  }
  // Keeps the text as given, empty items included; the loop only checks it.
  value_ = text;
  return {};
}

base::Error BacktraceAtValue::Set(std::string_view text) {
  if (text.empty()) {
    file_.clear();
    line_ = 0;
    return {};
  }
  // Splits at the last colon, so the file part may contain colons itself: "a:b.cc:3" gives
  // "a:b.cc" and 3.
  size_t colon = text.rfind(':');
  int line = 0;
  if (colon == std::string_view::npos || colon == 0 ||
      !parseDecimal(text.substr(colon + 1), &line)) {
    return flags::Refused("syntax error: expect file:N");
  }
  if (line <= 0) return flags::Refused("negative or zero value for line");
  file_ = text.substr(0, colon);
  line_ = line;
  return {};
}

std::string BacktraceAtValue::String() const {
  return IsSet() ? file_ + ":" + std::to_string(line_) : "";
}

}  // namespace kelo::logging
