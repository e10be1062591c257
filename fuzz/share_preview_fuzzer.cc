// Feeds arbitrary bytes to what the link preview and the card route read
// from requests and lyrics: nothing crashes, a Host taken as valid holds only
// the characters a URL's authority may, the preview text is valid UTF-8 of at
// most its limit (plus "…"), and a card path that parses is the canonical one.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/card/card_path.h"
#include "server/handlers/share_preview.h"
#include "text/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  if (kelo::IsValidHost(input)) {
    for (char c : input) {
      const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '.' || c == '-' || c == ':' || c == '[' ||
                           c == ']';
      if (!allowed) std::abort();
    }
  }
  const size_t limit = size % 64;
  const std::string preview = kelo::PreviewText(input, limit);
  size_t runes = 0;
  for (std::string_view rest = preview; !rest.empty(); ++runes) {
    char32_t r;
    rest.remove_prefix(kelo::DecodeRune(rest, &r));
    if (r == kelo::kInvalidRune || r < 0x20) std::abort();
  }
  if (runes > limit + 1) std::abort();
  int64_t seed = 0;
  if (kelo::card::ParseCardPath(input, &seed) && kelo::card::CardPath(seed) != input) std::abort();
  return 0;
}
