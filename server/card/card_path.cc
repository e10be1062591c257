#include "server/card/card_path.h"

#include <charconv>

namespace kelo::card {

std::string CardPath(int64_t seed) { return kCardPrefix + std::to_string(seed) + ".png"; }

bool ParseCardPath(std::string_view path, int64_t* seed) {
  constexpr std::string_view kSuffix = ".png";
  if (!path.starts_with(kCardPrefix) || !path.ends_with(kSuffix)) return false;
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

}  // namespace kelo::card
