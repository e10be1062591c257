#include "server/handlers/answer_caching.h"

#define XXH_STATIC_LINKING_ONLY  // XXH3_state_t on the stack
#include <xxhash.h>

#include <string_view>

namespace kelo {
namespace {

// What a tag is made of, hashed: the route, then the fields in order. A
// themed answer's route is the upper-case letter, and its theme comes with
// its length before the origin, so that no pair of origin and theme hashes
// as another, and unthemed tags stay as they were.
uint64_t hashOf(char route, uint64_t archive, uint64_t page, std::string_view origin, int64_t seed,
                std::string_view theme) {
  XXH3_state_t state;
  XXH3_64bits_reset(&state);
  if (!theme.empty()) route = static_cast<char>(route - 'a' + 'A');
  XXH3_64bits_update(&state, &route, 1);
  XXH3_64bits_update(&state, &archive, sizeof archive);
  XXH3_64bits_update(&state, &page, sizeof page);
  XXH3_64bits_update(&state, &seed, sizeof seed);
  if (!theme.empty()) {
    const uint64_t size = theme.size();
    XXH3_64bits_update(&state, &size, sizeof size);
    XXH3_64bits_update(&state, theme.data(), theme.size());
  }
  XXH3_64bits_update(&state, origin.data(), origin.size());
  return XXH3_64bits_digest(&state);
}

// `prefix`, then the hash as 16 lower-case hex digits in quotes. Written by
// hand: every seeded answer has a tag, and formatting it through snprintf
// cost as much as hashing it.
std::string quoted(std::string_view prefix, uint64_t hash) {
  std::string tag(prefix.size() + 18, '"');
  prefix.copy(tag.data(), prefix.size());
  char* digit = tag.data() + prefix.size() + 16;
  for (int i = 0; i < 16; ++i, hash >>= 4) *digit-- = "0123456789abcdef"[hash & 0xF];
  return tag;
}

std::string_view opaque(std::string_view tag) {
  if (tag.starts_with("W/")) tag.remove_prefix(2);
  return tag;
}

}  // namespace

std::string JsonEntityTag(uint64_t archive, int64_t seed, std::string_view theme) {
  return quoted("", hashOf('j', archive, 0, {}, seed, theme));
}

std::string PageEntityTag(uint64_t archive, uint64_t page, std::string_view origin, int64_t seed,
                          std::string_view theme) {
  return quoted("W/", hashOf('p', archive, page, origin, seed, theme));
}

bool NoneMatchNames(std::string_view list, std::string_view tag) {
  const std::string_view wanted = opaque(tag);
  while (!list.empty()) {
    const size_t comma = list.find(',');
    std::string_view element = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    while (!element.empty() && (element.front() == ' ' || element.front() == '\t'))
      element.remove_prefix(1);
    while (!element.empty() && (element.back() == ' ' || element.back() == '\t'))
      element.remove_suffix(1);
    if (element == "*") return true;
    if (!element.empty() && opaque(element) == wanted) return true;
  }
  return false;
}

}  // namespace kelo
