#include "tools/robots.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <memory>
#include <thread>

namespace kelo::tools {
namespace {

// A site that asks for more than this between requests is read as asking
// for this much: the tool's own longest --delay.
constexpr double kMaxCrawlDelaySeconds = 3600;

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One form for a path and for a rule, so that the same octets match however
// they were written: every "%XX" (hex in either case) is decoded, as a
// rule's "key=no:" and "key=no%3a" both name the page "key=no%3A1" (RFC 9309
// section 2.2.2 compares octets, and Python's robotparser agrees). What stays
// special in the result is written as "%XX" in upper case: '%' itself, and
// '*' and '$', so that a literal star or dollar in the path never acts as a
// wildcard. In a rule (`rule` true) an unescaped '*', and a '$' at its end,
// stay as they are: they are the patterns' own syntax.
std::string normalize(std::string_view text, bool rule) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (rule && (c == '*' || (c == '$' && i + 1 == text.size()))) {
      out.push_back(c);
      continue;
    }
    if (c == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
        hexValue(text[i + 2]) >= 0) {
      c = static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    }
    if (c == '%' || c == '*' || c == '$') {
      const auto byte = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 15]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Whether `pattern` matches a prefix of `path` ('*' any run, '$' at the end
// anchors). Iterative with one backtrack point, so no pattern costs more
// than the product of both lengths.
bool matches(std::string_view pattern, std::string_view path) {
  size_t p = 0, s = 0, starP = std::string_view::npos, starS = 0;
  while (true) {
    if (p == pattern.size()) return true;  // a prefix match is a match
    if (pattern[p] == '$' && p + 1 == pattern.size()) {
      if (s == path.size()) return true;
    } else if (pattern[p] == '*') {
      starP = p++;
      starS = s;
      continue;
    } else if (s < path.size() && pattern[p] == path[s]) {
      ++p;
      ++s;
      continue;
    }
    if (starP == std::string_view::npos || starS >= path.size()) return false;
    p = starP + 1;
    s = ++starS;
  }
}

}  // namespace

RobotsRules RobotsRules::Parse(std::string_view text, std::string_view agent) {
  struct Group {
    std::vector<std::string> agents;
    std::vector<Rule> rules;
    std::optional<std::chrono::milliseconds> crawlDelay;
  };
  std::vector<Group> groups;
  bool inAgents = false;  // the previous meaningful line was a User-agent line
  // A file saved with a byte order mark would otherwise start with a key
  // that is no key, and its first group would be lost.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  while (!text.empty()) {
    size_t end = text.find_first_of("\r\n");
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    line = line.substr(0, line.find('#'));
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string key = lower(trim(line.substr(0, colon)));
    const std::string_view value = trim(line.substr(colon + 1));
    if (key == "user-agent") {
      if (!inAgents) groups.emplace_back();
      inAgents = true;
      // "kelo-archive/1.0" and "kelo-archive" both name the product.
      groups.back().agents.push_back(lower(value.substr(0, value.find_first_of("/ \t"))));
      continue;
    }
    if (groups.empty()) continue;  // rules before any User-agent line
    inAgents = false;
    if (key == "allow" || key == "disallow") {
      if (!value.empty()) groups.back().rules.push_back({normalize(value, true), key == "allow"});
    } else if (key == "crawl-delay") {
      double seconds = 0;
      auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
      if (ec == std::errc() && ptr == value.data() + value.size() && seconds >= 0 &&
          std::isfinite(seconds)) {
        seconds = std::min(seconds, kMaxCrawlDelaySeconds);
        groups.back().crawlDelay = std::chrono::milliseconds(std::llround(seconds * 1000));
      }
    }
  }

  const std::string us = lower(agent);
  RobotsRules result;
  for (const std::string& wanted : {us, std::string("*")}) {
    bool matched = false;
    for (const Group& g : groups) {
      if (std::find(g.agents.begin(), g.agents.end(), wanted) == g.agents.end()) continue;
      matched = true;
      result.rules_.insert(result.rules_.end(), g.rules.begin(), g.rules.end());
      if (g.crawlDelay) {
        result.crawlDelay_ = std::max(result.crawlDelay_.value_or(*g.crawlDelay), *g.crawlDelay);
      }
    }
    if (matched) break;  // groups that name us hide the "*" ones
  }
  return result;
}

RobotsRules RobotsRules::DisallowAll() {
  RobotsRules rules;
  rules.rules_.push_back({"/", false});
  return rules;
}

bool RobotsRules::Allows(std::string_view rawPath) const {
  const std::string path = normalize(rawPath, false);
  const Rule* best = nullptr;
  for (const Rule& rule : rules_) {
    if (!matches(rule.pattern, path)) continue;
    if (best == nullptr || rule.pattern.size() > best->pattern.size() ||
        (rule.pattern.size() == best->pattern.size() && rule.allow)) {
      best = &rule;
    }
  }
  return best == nullptr || best->allow;
}

RobotsVerdict ReadRobots(const std::string& base, std::string_view agent,
                         vesk::RemoteOptions options, const RobotsRetry& retry) {
  RobotsVerdict verdict;
  const std::string url = RobotsUrl(base);
  options.maxBodyBytes = kMaxRobotsBytes;
  options.truncateAtCap = true;
  std::string body;
  vesk::RemoteReply reply;
  vesk::Error err;
  std::chrono::milliseconds wait = retry.wait;
  for (int attempt = 0;; ++attempt) {
    err = vesk::HttpGet(url, options, &body, &reply);
    const bool again = (err && !err.IsCancelled() && !err.IsTooLarge()) ||
                       (!err && (reply.status >= 500 || reply.status == 429));
    if (!again || attempt >= retry.retries) break;
    const std::chrono::milliseconds asked = reply.retryAfter.value_or(std::chrono::seconds(0));
    if (asked > retry.maxRetryAfter) break;
    const auto until = std::chrono::steady_clock::now() + std::max(wait, asked);
    while (std::chrono::steady_clock::now() < until &&
           !(options.cancelled && options.cancelled())) {
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
          until - std::chrono::steady_clock::now(), std::chrono::milliseconds(50)));
    }
    if (options.cancelled && options.cancelled()) break;
    wait = std::min<std::chrono::milliseconds>(wait * 2, std::chrono::minutes(5));
  }
  // A site that cannot say what it allows allows nothing (RFC 9309 section
  // 2.3.1.4). 429 is read the same way: the site is asking to be left alone.
  if (err) {
    verdict.rules = RobotsRules::DisallowAll();
    verdict.unreachable = url + " could not be read (" + err.Text() + ")";
  } else if (reply.status >= 500 || reply.status == 429) {
    verdict.rules = RobotsRules::DisallowAll();
    verdict.unreachable = url + " answered " + std::to_string(reply.status) +
                          (reply.reason.empty() ? "" : " " + reply.reason);
  } else if (reply.status >= 200 && reply.status < 300) {
    std::string_view text = body;
    if (body.size() >= kMaxRobotsBytes) {
      // The line the cap cuts is not the site's rule: "Allow: /a" cut from
      // "Allow: /a/b" allows far more than the site meant.
      size_t end = text.find_last_of("\r\n");
      text = end == std::string_view::npos ? std::string_view() : text.substr(0, end + 1);
    }
    verdict.rules = RobotsRules::Parse(text, agent);
    if (body.size() >= kMaxRobotsBytes) {
      verdict.warning = url + " is larger than " + std::to_string(kMaxRobotsBytes / 1024) +
                        " KiB; only its start was read";
    }
  }
  return verdict;
}

std::string RobotsUrl(std::string_view base) {
  size_t scheme = base.find("://");
  if (scheme == std::string_view::npos) return {};
  size_t pathStart = base.find('/', scheme + 3);
  return std::string(base.substr(0, pathStart)) + "/robots.txt";
}

std::string PathOf(std::string_view url) {
  size_t scheme = url.find("://");
  size_t pathStart = url.find('/', scheme == std::string_view::npos ? 0 : scheme + 3);
  return pathStart == std::string_view::npos ? "/" : std::string(url.substr(pathStart));
}

std::string OriginOf(const std::string& url) {
  std::unique_ptr<CURLU, void (*)(CURLU*)> parsed(curl_url(), curl_url_cleanup);
  if (parsed == nullptr || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return {};
  }
  auto part = [&](CURLUPart which, unsigned flags) {
    char* text = nullptr;
    std::string value;
    if (curl_url_get(parsed.get(), which, &text, flags) == CURLUE_OK && text != nullptr) {
      value = text;
    }
    curl_free(text);
    return value;
  };
  const std::string host = lower(part(CURLUPART_HOST, 0));
  if (host.empty()) return {};
  return lower(part(CURLUPART_SCHEME, 0)) + "://" + host + ":" +
         part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
}

}  // namespace kelo::tools
