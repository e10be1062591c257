/*
 * Builds a share card's path from its seed, reads the seed back, and vets the query that came with
 * it. Reading ends by writing the number out again and comparing, so the digits must match what
 * CardPath prints.
 */
#include "server/card/card_path.h"

#include <charconv>

namespace kelo::card {

std::string CardPath(int64_t seed) { return kCardPrefix + std::to_string(seed) + ".png"; }

bool ParseCardPath(std::string_view path, int64_t* seed) {
  constexpr std::string_view kSuffix = ".png";
  if (!path.starts_with(kCardPrefix) || !path.ends_with(kSuffix)) return false;
  // The sizeof counts the closing NUL, hence the minus one. The prefix ends in "/" and the suffix
  // starts with ".", so they cannot overlap: "/card/.png" leaves no digits.
  std::string_view digits = path.substr(sizeof kCardPrefix - 1);
  digits.remove_suffix(kSuffix.size());
  // from_chars takes a "-" but no "+"; the round trip below rejects every
  // other spelling of the same number.
  if (digits.empty() || digits.size() > 20) return false;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return false;
  if (std::to_string(value) != digits) return false;
  *seed = value;
  return true;
}

bool CardQueryAllowed(std::string_view rawQuery) {
  std::array<bool, kCardParameters.size()> seen{};
  while (!rawQuery.empty()) {
    const size_t amp = rawQuery.find('&');
    const std::string_view pair = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
    const std::string_view name = pair.substr(0, pair.find('='));
    bool known = false;
    for (size_t i = 0; i < kCardParameters.size(); ++i) {
      // A name matches only while unseen, so in "q=a&q=b" the second q stays unknown and the query
      // is refused.
      if (name == kCardParameters[i] && !seen[i]) known = seen[i] = true;
    }
    if (!known) return false;
  }
  return true;
}

}  // namespace kelo::card
