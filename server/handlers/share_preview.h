// What a lyric page tells link unfurlers (chat apps, social networks): Open
// Graph and Twitter-card values naming the lyric's own seed, its first lines
// and its card image. Unfurlers want absolute URLs, so the page needs its own
// origin: the operator's -public_url when set, else the request's scheme and
// Host, but only when that Host is one the operator's -allowed_hosts names;
// anything else gives no absolute URL at all rather than one a client wrote
// (a cache in front would hand that page to every later reader).
//
// The template sees, besides the lyric's own names:
//   {{OG_TITLE}}          "kelo — #<seed>", as the page's title
//   {{OG_DESCRIPTION}}    the lyric's first lines as plain text, joined by
//                         " / ", cut at kPreviewRunes characters with "…"
//   {{TWITTER_CARD}}      "summary_large_image" when the card's URL is known,
//                         else "summary": a large card without an image
//                         shows nothing at all
//   {{#SHARE_URLS}}...{{/SHARE_URLS}}  shown only when the origin is known:
//     {{OG_URL}}          the permalink, <origin>/?r=<seed>
//     {{OG_IMAGE}}        the card, <origin>/card/<seed>.png
//     {{OG_IMAGE_ALT}}    the preview text again, as the card's alt text
//     {{CARD_WIDTH}} {{CARD_HEIGHT}}  the card's size in pixels
// A themed lyric's title ends in its theme, and its URL and card carry it.
// All are escaped by the template engine for where they are written.
//
// Thread-safety: pure functions.
#ifndef SERVER_HANDLERS_SHARE_PREVIEW_H_
#define SERVER_HANDLERS_SHARE_PREVIEW_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "server/lyric/lyric.h"
#include "server/net/http.h"

namespace ctemplate {
class TemplateDictionary;
}  // namespace ctemplate

namespace kelo {

// Characters (code points) of the preview text before it is cut; unfurlers
// show two or three lines of about this much.
inline constexpr size_t kPreviewRunes = 120;

// Whether `host` is a Host value we are willing to write into a URL: a DNS
// name (labels of letters, digits and inner hyphens, 1-63 bytes each, 253 in
// all), a dotted IPv4 address or a bracketed IPv6 address, then optionally
// ":" and a port from 1 to 65535.
bool IsValidHost(std::string_view host);

// Reads the -public_url option, "http://host[:port]" or "https://..." with
// at most a final "/": on success returns an empty string and sets *origin to
// the scheme (lower case) and host, with no final "/". Otherwise returns an
// error of kind kInvalidArgument whose text is the reason, and leaves *origin
// untouched; a path, query, user name or bad host is refused rather than
// written into every page.
base::Error ParsePublicUrl(std::string_view url, std::string* origin);

// Reads the -allowed_hosts option: host names or addresses separated by
// commas (spaces around them ignored), each as IsValidHost accepts it. An
// entry with a port admits only that port, one without admits its host on
// any port. On success returns an empty string and sets *hosts to the
// entries in lower case (none for an empty list); otherwise returns an error
// of kind kInvalidArgument naming the entry, and leaves *hosts untouched.
base::Error ParseAllowedHosts(std::string_view list, std::vector<std::string>* hosts);

// Whether `host` (a Host header's value) is one that `allowedHosts`, as
// ParseAllowedHosts gives them, admits: IsValidHost holds for it and its
// host, compared without regard to case, is an entry's, with the entry's
// port if the entry has one.
bool HostAllowed(std::string_view host, const std::vector<std::string>& allowedHosts);

// The origin absolute URLs start with: `publicOrigin` when not empty, else
// the request's scheme and its Host header (port kept, but for the scheme's
// default) when HostAllowed holds for it, else empty (no absolute URL).
std::string RequestOrigin(std::string_view publicOrigin,
                          const std::vector<std::string>& allowedHosts,
                          const net::Request& request);

// The preview text of a lyric given as Lyric::String() gives it: its non-blank
// lines joined by " / ", cut after `maxRunes` characters with "…" added. The
// cut falls between characters, never inside a UTF-8 sequence nor before a
// combining mark, variation selector or joiner; bytes that are not valid
// UTF-8 become U+FFFD and control characters become spaces.
std::string PreviewText(std::string_view lyricText, size_t maxRunes = kPreviewRunes);

// The same for the text of `lyric`, without building that text.
std::string PreviewText(const Lyric& lyric, size_t maxRunes = kPreviewRunes);

// The values above for the lyric of `seed` whose Lyric::String() is
// `lyricText`; `origin` as RequestOrigin gives it. Url and Image are empty
// when the origin is (SHARE_URLS is then not shown).
struct SharePreview {
  SharePreview(int64_t seed, std::string_view lyricText, std::string_view origin);
  // The same for the seed and text of `lyric`. For a themed lyric the title
  // names the theme, Url carries it (ThemedPermalinkQuery) and Image is
  // its themed card (ThemedCardPath).
  SharePreview(const Lyric& lyric, std::string_view origin);

  std::string Title;  // OG_TITLE
  std::string Text;   // OG_DESCRIPTION and OG_IMAGE_ALT
  std::string Url;    // OG_URL
  std::string Image;  // OG_IMAGE
  const char* Card;   // TWITTER_CARD

 private:
  SharePreview(int64_t seed, std::string&& text, std::string_view origin);
};

// Sets the values above in `dict`, as SharePreview gives them.
void FillSharePreview(int64_t seed, std::string_view lyricText, std::string_view origin,
                      ctemplate::TemplateDictionary* dict);
// The same for `lyric`, its theme included.
void FillSharePreview(const Lyric& lyric, std::string_view origin,
                      ctemplate::TemplateDictionary* dict);

}  // namespace kelo

#endif  // SERVER_HANDLERS_SHARE_PREVIEW_H_
