// The theme a lyric request names in its parameter `q`, and the form in which
// links and cards carry it.
#ifndef SERVER_HANDLERS_THEME_REQUEST_H_
#define SERVER_HANDLERS_THEME_REQUEST_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "server/net/http.h"

namespace kelo {

struct ThemeRequest {
  enum class Kind {
    kNone,   // no `q`, or one empty value: the request is served as unthemed
    kBad,    // answered 400 with `error`
    kTheme,  // a theme: `trimmed` as the reader gave it, `folded` to match
  };
  Kind kind = Kind::kNone;
  std::string trimmed, folded, error;
};

// Reads `q` from the request's form values. A `q` given more than once, or
// with a bad percent escape, is bad; so is one that ParseTheme refuses.
ThemeRequest ReadTheme(const net::Request& request);

// `s` percent-encoded for a query value, one way only: every byte but
// A-Z a-z 0-9 - . _ ~ as %XX with upper-case hex digits.
std::string EncodeQueryValue(std::string_view s);

// The one address of the share card of the lyric of `seed` on `theme` (as
// the reader gave it): "/card/<seed>.png?q=" and the folded theme, encoded
// by EncodeQueryValue.
std::string ThemedCardPath(int64_t seed, std::string_view theme);

// The value of `q` in ThemedCardPath: the folded theme, encoded.
std::string ThemedCardQuery(std::string_view theme);

// The query that names a themed lyric's page: "r=<seed>&q=" and `theme`
// encoded by EncodeQueryValue.
std::string ThemedPermalinkQuery(int64_t seed, std::string_view theme);

}  // namespace kelo

#endif  // SERVER_HANDLERS_THEME_REQUEST_H_
