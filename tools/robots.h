// What a site's robots.txt asks of this tool: whether it may fetch a path,
// and how long to wait between requests.
#ifndef TOOLS_ROBOTS_H_
#define TOOLS_ROBOTS_H_

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/remote.h"

namespace kelo::tools {

// The rules of robots.txt that apply to one crawler.
// Thread-safety: immutable once made; may be shared.
class RobotsRules {
 public:
  // Allows everything and asks for no delay (no robots.txt, or none for us).
  RobotsRules() = default;

  // The rules of `text` for the crawler whose product token is `agent`
  // (matched case-insensitively against each group's User-agent lines; the
  // "*" groups apply when none names it). Lines that make no sense are
  // skipped, so any bytes give some rules: at worst, allow everything.
  static RobotsRules Parse(std::string_view text, std::string_view agent);

  // Rules that disallow every path: what a site gets whose robots.txt
  // cannot be read.
  static RobotsRules DisallowAll();

  // Whether `path` (with its query) may be fetched: the longest matching
  // Allow or Disallow pattern decides ('*' matches any run, '$' ends it), an
  // Allow winning a tie; no match allows. Path and patterns are compared
  // with percent-encoding undone, so "%3a", "%3A" and ":" are one octet.
  bool Allows(std::string_view path) const;

  // The group's Crawl-delay, if it gave a usable one.
  std::optional<std::chrono::milliseconds> CrawlDelay() const { return crawlDelay_; }

 private:
  struct Rule {
    std::string pattern;
    bool allow;
  };
  std::vector<Rule> rules_;
  std::optional<std::chrono::milliseconds> crawlDelay_;
};

// What robots.txt of a site says for this tool, read once before a run.
struct RobotsVerdict {
  RobotsRules rules;
  // Set when the file was cut at the size cap; the run goes on under `rules`.
  std::string warning;
  // Set when the file could not be read at all (no answer, a 5xx or 429
  // answer), saying why; `rules` then disallow everything.
  std::string unreachable;
};

// How often to ask again for a robots.txt that could not be read: as the
// run's retries of a page, the waits doubling from `wait` and never shorter
// than a Retry-After the site sends, unless that is longer than
// `maxRetryAfter`.
struct RobotsRetry {
  int retries = 0;
  std::chrono::milliseconds wait{1000};
  std::chrono::milliseconds maxRetryAfter{std::chrono::minutes(10)};
};

// Fetches robots.txt at the root of `base` within `options` (its size capped
// at kMaxRobotsBytes, the line the cap cuts and the rest ignored) and reads
// the rules for `agent`. A 4xx answer (429 aside) means no rules; no answer,
// or a 5xx or 429 one, is asked again as `retry` says, and then means
// everything is disallowed, with `unreachable` set. options.cancelled ends
// the waits too.
RobotsVerdict ReadRobots(const std::string& base, std::string_view agent,
                         vesk::RemoteOptions options, const RobotsRetry& retry = {});

inline constexpr size_t kMaxRobotsBytes = 512 * 1024;

// "http://host:port/robots.txt" for a base address "http://host:port/dir/";
// empty when `base` has no scheme.
std::string RobotsUrl(std::string_view base);

// The path and query below the host of `url` ("/dir/page?q"); "/" for none.
std::string PathOf(std::string_view url);

// "http://host:80" for "http://HOST/dir/": the scheme, the host in lower
// case and the port, given or the scheme's own; the one robots.txt of the
// site that `url` belongs to is read from there. Empty when `url` is not an
// absolute address.
std::string OriginOf(const std::string& url);

}  // namespace kelo::tools

#endif  // TOOLS_ROBOTS_H_
