/*
 * Turns the request's `q` into a theme, or a reason to refuse it, and builds the query strings
 * that carry a theme back out. Card addresses use the folded theme, so spellings that fold alike
 * share one card, while permalinks keep the spelling they are given.
 */
#include "server/handlers/theme_request.h"

#include <vector>

#include "server/card/card_path.h"
#include "server/handlers/form_values.h"
#include "text/theme_text.h"

namespace kelo {

ThemeRequest ReadTheme(const net::Request& request) {
  ThemeRequest t;
  std::vector<std::string> values;
  if (!AllFormValues(request, "q", &values)) {
    t.kind = ThemeRequest::Kind::kBad;
    t.error = "The theme is not percent-encoded correctly.";
    return t;
  }
  if (values.empty()) return t;
  // Values are counted before the empty check, so even two empty `q` parameters are refused, while
  // a single empty one means no theme.
  if (values.size() > 1) {
    t.kind = ThemeRequest::Kind::kBad;
    t.error = "Give one theme only: the parameter q appears more than once.";
    return t;
  }
  if (values[0].empty()) return t;
  t.kind = ParseTheme(values[0], &t.trimmed, &t.folded, &t.error) ? ThemeRequest::Kind::kTheme
                                                                  : ThemeRequest::Kind::kBad;
  return t;
}

std::string EncodeQueryValue(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() * 3);
  for (char ch : s) {
    // Where char is signed, a byte above 0x7F would be negative and index outside kHex. As
    // unsigned, 0xE3 gives 14 and 3, written "%E3".
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string ThemedCardQuery(std::string_view theme) {
  std::string folded;
  FoldForTheme(theme, &folded);
  return EncodeQueryValue(folded);
}

std::string ThemedCardPath(int64_t seed, std::string_view theme) {
  return card::CardPath(seed) + "?q=" + ThemedCardQuery(theme);
}

std::string ThemedPermalinkQuery(int64_t seed, std::string_view theme) {
  return "r=" + std::to_string(seed) + "&q=" + EncodeQueryValue(theme);
}

}  // namespace kelo
