#include "server/handlers/share_preview.h"

// template.h first: it declares what template_dictionary.h uses unannounced.
#include <ctemplate/template.h>
#include <ctemplate/template_dictionary.h>

#include <algorithm>
#include <charconv>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "server/card/card_path.h"
#include "server/handlers/theme_request.h"
#include "text/utf8.h"

namespace kelo {
namespace {

constexpr char32_t kZeroWidthJoiner = 0x200D;
constexpr char32_t kReplacement = 0xFFFD;
constexpr char kEllipsis[] = "…";
constexpr char kLineSeparator[] = " / ";

bool isAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Empty text is not a number here, so a host that ends in a bare colon is refused.
bool isDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The length limit keeps the value well inside an int: five digits reach 99999 at most. Leading
// zeros count toward it.
bool validPort(std::string_view port) {
  if (!isDigits(port) || port.size() > 5) return false;
  int value = 0;
  std::from_chars(port.data(), port.data() + port.size(), value);
  return value >= 1 && value <= 65535;
}

bool validDnsName(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  size_t start = 0;
  // Goes from dot to dot. An empty label fails, which refuses "a..b", a leading dot and a trailing
  // dot alike.
  for (;;) {
    size_t dot = name.find('.', start);
    std::string_view label = name.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (char c : label) {
      if (!isAsciiAlnum(c) && c != '-') return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Inside the brackets: hex digits, colons and dots (an embedded IPv4 tail),
// with at least two colons. Not a full address check; it only has to keep
// anything but an address out of the URL.
bool validIpv6(std::string_view inner) {
  // The longest written form has six groups of four hex digits with their colons (30 bytes) and a
  // full IPv4 tail (15); the shortest is "::".
  if (inner.size() < 2 || inner.size() > 45) return false;
  size_t colons = 0;
  for (char c : inner) {
    if (c == ':') {
      ++colons;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') ||
                 c == '.')) {
      return false;
    }
  }
  return colons >= 2;
}

// Folding ASCII alone is enough, as both callers pass hosts that IsValidHost has accepted.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = base::AsciiLower(c);
  return out;
}

// Characters that belong to the one before them: cutting in front of one
// would leave a bare mark, a lone selector or half an emoji sequence.
bool extendsPrevious(char32_t r) {
  // Combining marks come first, with the two kana voicing marks U+3099 and U+309A, then variation
  // selectors, emoji skin tones and tag characters.
  return (r >= 0x0300 && r <= 0x036F) || (r >= 0x1AB0 && r <= 0x1AFF) ||
         (r >= 0x1DC0 && r <= 0x1DFF) || (r >= 0x20D0 && r <= 0x20FF) ||
         (r >= 0xFE20 && r <= 0xFE2F) || r == 0x3099 || r == 0x309A ||
         (r >= 0xFE00 && r <= 0xFE0F) || (r >= 0xE0100 && r <= 0xE01EF) ||
         (r >= 0x1F3FB && r <= 0x1F3FF) || (r >= 0xE0020 && r <= 0xE007F) || r == kZeroWidthJoiner;
}

bool isControl(char32_t r) {
  // Most of a preview's characters lie past the last of them: one compare.
  if (r > 0x2029) return false;
  return r < 0x20 || (r >= 0x7F && r <= 0x9F) || r == 0x2028 || r == 0x2029;
}

}  // namespace

bool IsValidHost(std::string_view host) {
  if (host.empty()) return false;
  if (host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos || !validIpv6(host.substr(1, close - 1))) return false;
    std::string_view rest = host.substr(close + 1);
    return rest.empty() || (rest.front() == ':' && validPort(rest.substr(1)));
  }
  // The first colon splits off the port, so a second one lands in the port text and fails as a
  // non-digit: "example.org:80:80" leaves "80:80".
  size_t colon = host.find(':');
  if (colon != std::string_view::npos && !validPort(host.substr(colon + 1))) return false;
  // A dotted IPv4 address is a DNS name by these rules as well.
  return validDnsName(host.substr(0, colon));
}

base::Error ParsePublicUrl(std::string_view url, std::string* origin) {
  std::string scheme;
  if (base::StartsWithFoldAscii(url, "https://")) {
    scheme = "https";
  } else if (base::StartsWithFoldAscii(url, "http://")) {
    scheme = "http";
  } else {
    return base::Error::New(base::Error::Kind::kInvalidArgument,
                            "must begin with http:// or https://");
  }
  std::string_view host = url.substr(scheme.size() + 3);
  // One slash goes; a second slash or a path stays in the host and fails the check below.
  if (host.ends_with('/')) host.remove_suffix(1);
  if (!IsValidHost(host)) {
    return base::Error::New(base::Error::Kind::kInvalidArgument,
                            "must be a scheme and a host name, with no path");
  }
  *origin = scheme + "://" + lower(host);
  return {};
}

namespace {

// A valid Host split into its host and its port (empty when it has none).
std::pair<std::string_view, std::string_view> splitPort(std::string_view host) {
  const size_t close = host.front() == '[' ? host.find(']') : 0;
  const size_t colon = host.find(':', close);
  if (colon == std::string_view::npos) return {host, {}};
  return {host.substr(0, colon), host.substr(colon + 1)};
}

}  // namespace

base::Error ParseAllowedHosts(std::string_view list, std::vector<std::string>* hosts) {
  std::vector<std::string> entries;
  while (!list.empty()) {
    const size_t comma = list.find(',');
    std::string_view entry = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    while (!entry.empty() && entry.front() == ' ') entry.remove_prefix(1);
    while (!entry.empty() && entry.back() == ' ') entry.remove_suffix(1);
    if (entry.empty()) continue;
    if (!IsValidHost(entry)) {
      return base::Error::New(base::Error::Kind::kInvalidArgument,
                              "\"" + std::string(entry) + "\" is not a host name or address");
    }
    entries.push_back(lower(entry));
  }
  *hosts = std::move(entries);
  return {};
}

bool HostAllowed(std::string_view host, const std::vector<std::string>& allowedHosts) {
  if (allowedHosts.empty() || !IsValidHost(host)) return false;
  const auto [name, port] = splitPort(host);
  for (const std::string& entry : allowedHosts) {
    const auto [allowedName, allowedPort] = splitPort(entry);
    if (base::EqualsFoldAscii(name, allowedName) && (allowedPort.empty() || port == allowedPort)) {
      return true;
    }
  }
  return false;
}

std::string RequestOrigin(std::string_view publicOrigin,
                          const std::vector<std::string>& allowedHosts,
                          const net::Request& request) {
  if (!publicOrigin.empty()) return std::string(publicOrigin);
  std::string_view host = request.Header("Host");
  if (!HostAllowed(host, allowedHosts)) return {};
  const bool https = request.scheme == "https";
  // The scheme's own port is left out, as a front server may name it.
  if (host.ends_with(https ? ":443" : ":80")) host.remove_suffix(https ? 4 : 3);
  return (https ? "https://" : "http://") + lower(host);
}

namespace {

// The lines of a text, split at its line feeds, as the preview reads them.
class TextLines {
 public:
  explicit TextLines(std::string_view text) : rest_(text) {}

  // The bytes of all the lines.
  size_t Bytes() const { return rest_.size(); }

  // Sets *line to the next line; false once no text is left.
  bool Next(std::string_view* line) {
    if (rest_.empty()) return false;
    const size_t feed = rest_.find('\n');
    *line = rest_.substr(0, feed);
    rest_.remove_prefix(feed == std::string_view::npos ? rest_.size() : feed + 1);
    return true;
  }

 private:
  std::string_view rest_;
};

// The lines of Lyric::String(), read from the lyric's entries as they are
// rather than joined into one text first.
class LyricLines {
 public:
  explicit LyricLines(const Lyric& lyric) : lyric_(lyric) {}

  size_t Bytes() const {
    size_t bytes = 0;
    for (const LyricLine& line : lyric_.Body) bytes += line.Body().size() + 1;
    return bytes;
  }

  bool Next(std::string_view* line) {
    // An entry is one line, unless it holds line feeds of its own.
    while (!entry_.Next(line)) {
      if (next_ == lyric_.Body.size()) return false;
      const std::string_view body = lyric_.Body[next_++].Body();
      // Joined, an empty entry would still be a line, and so would an
      // entry's last line feed: neither writes anything in a preview.
      entry_ = TextLines(body);
    }
    return true;
  }

 private:
  const Lyric& lyric_;
  size_t next_ = 0;
  TextLines entry_{{}};
};

template <typename Lines>
std::string previewOf(Lines lines, size_t maxRunes) {
  // Each character kept, and the bytes that write it: its own where it was
  // valid and printable, which is how it would be written again, else those
  // of its stand-in. A page's preview is mostly long runs of its own bytes.
  struct Kept {
    char32_t rune;
    uint32_t length;  // 1 to 4
    const char* bytes;
  };
  static constexpr char kReplacementBytes[] = "\xEF\xBF\xBD", kSpace[] = " ";
  // One past the limit tells whether there is more; a few more let the cut
  // step back over marks.
  const size_t keep = maxRunes + 1;
  // Written through a plain pointer and count, which stay in registers: a
  // vector's push_back checked its room and stored its size at every
  // character, and the characters are most of a preview's cost. Room for
  // `keep` and a separator, or for what the text can give: each character
  // but a separator's takes at least a byte, and a separator is three. The
  // text's size, a walk over all of a lyric's lines, is asked for only when
  // the thread's room is short of the first.
  thread_local std::vector<Kept> storage;
  if (storage.size() < keep + 3) {
    const size_t room = std::min(keep, 4 * lines.Bytes()) + 3;
    if (storage.size() < room) storage.resize(room);
  }
  Kept* const runes = storage.data();
  size_t count = 0;
  bool first = true;
  // Each line is decoded once: white space at its start is skipped, and
  // what was taken after its last other character is given back at its end,
  // which is what trimming the line first would have left out.
  std::string_view line;
  while (count < keep && lines.Next(&line)) {
    char32_t r = 0;
    size_t length = 0;
    while (!line.empty()) {
      length = DecodeRune(line, &r);
      if (!IsWhiteSpace(r)) break;
      line.remove_prefix(length);
    }
    if (line.empty()) continue;
    if (!first) {
      for (const char* c = kLineSeparator; *c != '\0'; ++c)
        runes[count++] = {static_cast<char32_t>(*c), 1, c};
    }
    first = false;
    size_t lastKept = count;  // the size just after the line's last non-white character
    while (!line.empty() && count < keep) {
      // Printable ASCII, and the three-byte characters from U+3000 to
      // U+CFFF (kana, most kanji), which are valid whatever their last two
      // bytes and of which only U+3000 is white space, need none of the
      // tests below: most of a page's preview is one or the other.
      const auto* u = reinterpret_cast<const unsigned char*>(line.data());
      if (u[0] - 0x21u < 0x7Fu - 0x21u) {
        runes[count++] = {u[0], 1, line.data()};
        lastKept = count;
        line.remove_prefix(1);
        continue;
      }
      if (u[0] - 0xE3u <= 0xECu - 0xE3u && line.size() >= 3 && (u[1] & 0xC0) == 0x80 &&
          (u[2] & 0xC0) == 0x80) {
        r = (char32_t{u[0] & 0x0Fu} << 12) | (char32_t{u[1] & 0x3Fu} << 6) | (u[2] & 0x3Fu);
        runes[count++] = {r, 3, line.data()};
        if (r != 0x3000) lastKept = count;
        line.remove_prefix(3);
        continue;
      }
      length = DecodeRune(line, &r);
      Kept kept{r, static_cast<uint32_t>(length), line.data()};
      if (r == kInvalidRune) {
        kept = {kReplacement, sizeof kReplacementBytes - 1, kReplacementBytes};
      } else if (isControl(r)) {
        kept = {' ', 1, kSpace};
      }
      runes[count++] = kept;
      if (!IsWhiteSpace(r)) lastKept = count;
      line.remove_prefix(length);
    }
    // Cut short by the limit, the line keeps what it gave when something
    // other than white space follows; otherwise its end was white space.
    bool more = false;
    while (!line.empty() && !more) {
      length = DecodeRune(line, &r);
      more = !IsWhiteSpace(r);
      line.remove_prefix(length);
    }
    if (!more) count = lastKept;
  }
  bool cut = count > maxRunes;
  size_t end = std::min(count, maxRunes);
  if (cut) {
    size_t at = end;
    while (at > 0 && (extendsPrevious(runes[at].rune) || runes[at - 1].rune == kZeroWidthJoiner))
      --at;
    // Text that is nothing but marks has no better place to cut.
    if (at > 0 || !extendsPrevious(runes[0].rune)) end = at;
    while (end > 0 && (runes[end - 1].rune == ' ' || runes[end - 1].rune == '/')) --end;
  }
  // Characters whose bytes follow each other go out in one copy: a few
  // pieces a line, gathered first to size the text at once.
  thread_local std::vector<std::string_view> pieces;
  pieces.clear();
  size_t bytes = cut ? sizeof kEllipsis - 1 : 0;
  for (size_t i = 0; i < end;) {
    const char* from = runes[i].bytes;
    size_t length = runes[i].length;
    for (++i; i < end && runes[i].bytes == from + length; ++i) length += runes[i].length;
    pieces.emplace_back(from, length);
    bytes += length;
  }
  std::string out;
  out.reserve(bytes);
  for (std::string_view piece : pieces) out.append(piece);
  if (cut) out += kEllipsis;
  return out;
}

}  // namespace

std::string PreviewText(std::string_view lyricText, size_t maxRunes) {
  return previewOf(TextLines(lyricText), maxRunes);
}

std::string PreviewText(const Lyric& lyric, size_t maxRunes) {
  return previewOf(LyricLines(lyric), maxRunes);
}

SharePreview::SharePreview(int64_t seed, std::string_view lyricText, std::string_view origin)
    : SharePreview(seed, PreviewText(lyricText), origin) {}

SharePreview::SharePreview(const Lyric& lyric, std::string_view origin)
    : SharePreview(lyric.Seed, PreviewText(lyric), origin) {
  if (lyric.Theme.empty()) return;
  Title += " 「" + lyric.Theme + "」";
  if (origin.empty()) return;
  Url = std::string(origin) + "/?" + ThemedPermalinkQuery(lyric.Seed, lyric.Theme);
  Image = std::string(origin) + ThemedCardPath(lyric.Seed, lyric.Theme);
}

SharePreview::SharePreview(int64_t seed, std::string&& text, std::string_view origin)
    : Title("kelo — #" + std::to_string(seed)), Text(std::move(text)), Card("summary") {
  if (origin.empty()) return;
  Card = "summary_large_image";
  Url = std::string(origin) + "/?r=" + std::to_string(seed);
  Image = std::string(origin) + card::CardPath(seed);
}

namespace {

void fillSharePreview(const SharePreview& preview, std::string_view origin,
                      ctemplate::TemplateDictionary* dict) {
  dict->SetValue("OG_TITLE", preview.Title);
  dict->SetValue("OG_DESCRIPTION", preview.Text);
  dict->SetValue("TWITTER_CARD", preview.Card);
  if (origin.empty()) return;
  ctemplate::TemplateDictionary* urls = dict->AddSectionDictionary("SHARE_URLS");
  urls->SetIntValue("CARD_WIDTH", card::kCardWidth);
  urls->SetIntValue("CARD_HEIGHT", card::kCardHeight);
  urls->SetValue("OG_IMAGE_ALT", preview.Text);
  urls->SetValue("OG_URL", preview.Url);
  urls->SetValue("OG_IMAGE", preview.Image);
}

}  // namespace

void FillSharePreview(int64_t seed, std::string_view lyricText, std::string_view origin,
                      ctemplate::TemplateDictionary* dict) {
  fillSharePreview(SharePreview(seed, lyricText, origin), origin, dict);
}

void FillSharePreview(const Lyric& lyric, std::string_view origin,
                      ctemplate::TemplateDictionary* dict) {
  fillSharePreview(SharePreview(lyric, origin), origin, dict);
}

}  // namespace kelo
