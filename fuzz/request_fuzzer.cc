// Feeds arbitrary bytes to everything a client's request reaches before the
// lyric store: the route table, URL path cleaning and escaping, the form
// values, the seed scan and HTTP dates. The input is read like a small HTTP
// request, one field per line:
//
//   method \n raw path \n raw query \n header \n ... \n \n body
//
// where a header line is "Name: value" and the body is everything after the
// first empty line (it may hold line feeds). The raw path is percent-decoded
// the way the listeners do before it reaches the router; escapes bring line
// feeds and other bytes into the decoded path and form values.
//
// Besides not crashing, hanging or over-allocating, these must hold:
// - CleanPath is idempotent, begins with "/", has no empty, "." or ".."
//   elements and keeps a trailing slash;
// - UnescapePath undoes EscapePath, whose output holds only path characters;
// - a 301 from the router points at a clean path carrying the same query, and
//   following it does not redirect again; a handler only sees clean paths
//   (CONNECT aside);
// - for ASCII text the seed scan agrees with a plain reference scan;
// - a parsed HTTP date formats and parses back to the same instant;
// - an If-None-Match list with a tag added names that tag.
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/handlers/answer_caching.h"
#include "server/handlers/form_values.h"
#include "server/handlers/seed_scan.h"
#include "server/net/content_coding.h"
#include "server/net/http.h"
#include "server/net/http_date.h"
#include "server/net/router.h"
#include "server/net/url_path.h"

namespace {

using kelo::net::Request;
using kelo::net::Response;
using kelo::net::Router;

void check(bool ok) {
  if (!ok) std::abort();
}

// Splits off the text up to the next line feed (or the end).
std::string_view nextLine(std::string_view* in) {
  size_t nl = in->find('\n');
  std::string_view line = in->substr(0, nl);
  *in = nl == std::string_view::npos ? std::string_view() : in->substr(nl + 1);
  return line;
}

// The "%d" scan for text of ASCII bytes only, written the obvious way: skip
// \t \v \f \r and space, one optional sign, then at least one digit; the value
// of the whole digit run must fit int64_t.
std::optional<int64_t> referenceScan(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && std::string_view("\t\v\f\r ").find(text[i]) != std::string_view::npos) {
    ++i;
  }
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  size_t first = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  if (i == first) return std::nullopt;
  std::string_view run = text.substr(first, i - first);
  while (run.size() > 1 && run.front() == '0') run.remove_prefix(1);
  // Compare magnitudes as digit strings: no arithmetic that could overflow.
  const std::string_view limit = negative ? "9223372036854775808" : "9223372036854775807";
  if (run.size() > limit.size() || (run.size() == limit.size() && run > limit)) {
    return std::nullopt;
  }
  uint64_t magnitude = 0;
  for (char c : run) magnitude = magnitude * 10 + static_cast<uint64_t>(c - '0');
  return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

bool isAscii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

void checkSeedScan(std::string_view text) {
  int64_t seed = 12345;
  const bool ok = kelo::ScanSeed(text, &seed);
  if (!ok) check(seed == 12345);
  if (!isAscii(text)) return;
  std::optional<int64_t> want = referenceScan(text);
  check(ok == want.has_value());
  if (ok) check(seed == *want);
}

bool isClean(std::string_view path) { return kelo::net::CleanPath(path) == path; }

void checkPath(std::string_view path) {
  const std::string clean = kelo::net::CleanPath(path);
  check(!clean.empty() && clean.front() == '/');
  check(kelo::net::CleanPath(clean) == clean);
  check(clean.size() <= path.size() + 2);
  // Every element between slashes is a real name.
  std::string_view rest = std::string_view(clean).substr(1);
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view element = rest.substr(0, slash);
    check(!element.empty() && element != "." && element != "..");
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  if (!path.empty() && path.back() == '/') check(clean.back() == '/');

  const std::string escaped = kelo::net::EscapePath(path);
  for (char c : escaped) {
    check(c > ' ' && c < 0x7f && c != '?' && c != '#' && c != '\\' && c != '"');
  }
  std::optional<std::string> back = kelo::net::UnescapePath(escaped);
  check(back.has_value() && *back == path);
}

void checkDate(std::string_view text) {
  std::optional<std::time_t> t = kelo::net::ParseHttpDate(text);
  if (!t) return;
  // Years 0000 to 9999 are all the forms can hold; a leap second or an
  // overflowing day may carry a date just past either end.
  const std::string formatted = kelo::net::FormatHttpDate(*t);
  std::optional<std::time_t> again = kelo::net::ParseHttpDate(formatted);
  if (formatted.size() == 29) {
    check(again.has_value() && *again == *t);
  } else {
    check(!again.has_value() || *again == *t);
  }
}

// Handlers that see only what the route table lets through; each records the
// path it was given so the caller can check it.
struct Seen {
  bool called = false;
  std::string path;
};

Router makeRouter(Seen* seen, bool withIndex) {
  auto record = [seen](Response& response, const Request& request) {
    seen->called = true;
    seen->path = request.path;
    int64_t seed = 0;
    std::optional<std::string> r = kelo::FormValue(request, "r");
    if (r) {
      checkSeedScan(*r);
      if (kelo::ScanSeed(*r, &seed)) response.body = std::to_string(seed);
    }
    if (std::string_view since = request.Header("If-Modified-Since"); !since.empty()) {
      checkDate(since);
    }
  };
  Router router;
  // The service's table; without "/" the 404 answer is reachable too.
  if (withIndex) router.Handle("/", record);
  router.Handle("/rlg", record);
  router.Handle("/r/", record);
  router.Handle("/favicon.ico", record);
  router.Handle("/r/deep/", record);
  return router;
}

void serve(const Router& router, Seen* seen, const Request& request) {
  *seen = Seen();
  Response response;
  router.Serve(response, request);
  const bool connect = request.method == "CONNECT";
  if (seen->called) {
    check(response.status == 200);
    check(connect || isClean(seen->path));
  }
  if (response.status != 301) {
    check(response.status == 200 || response.status == 404);
    return;
  }
  check(!seen->called);
  std::string_view location;
  int locations = 0;
  for (const auto& [name, value] : response.headers) {
    if (name == "Location") {
      location = value;
      ++locations;
    }
  }
  check(locations == 1);
  size_t question = location.find('?');
  std::string_view query =
      question == std::string_view::npos ? std::string_view() : location.substr(question + 1);
  check(query == request.rawQuery);
  std::optional<std::string> target = kelo::net::UnescapePath(location.substr(0, question));
  check(target.has_value() && !target->empty() && isClean(*target));
  check(*target != request.path);

  // The redirect's target must be answered, not redirected again.
  Request follow = request;
  follow.path = *target;
  *seen = Seen();
  Response second;
  router.Serve(second, follow);
  check(second.status != 301);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  Request request;
  request.method = std::string(nextLine(&in));
  const std::string_view rawPath = nextLine(&in);
  request.rawQuery = std::string(nextLine(&in));
  while (!in.empty()) {
    std::string_view line = nextLine(&in);
    if (line.empty()) break;
    size_t colon = line.find(':');
    std::string_view name = line.substr(0, colon);
    std::string_view value =
        colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    request.headers.emplace_back(name, value);
  }
  request.body = std::string(in);

  // The listeners answer a path with a bad escape themselves; here it goes to
  // the router undecoded, so odd bytes reach it either way.
  std::optional<std::string> decoded = kelo::net::UnescapePath(rawPath);
  request.path = decoded ? *decoded : std::string(rawPath);

  checkPath(rawPath);
  checkPath(request.path);
  checkSeedScan(request.body);
  checkSeedScan(request.rawQuery);
  for (const auto& [name, value] : request.headers) {
    checkDate(value);
    (void)kelo::net::AcceptsGzip(value);
    // A list that names a tag matches it, whatever came before.
    const std::string tag = "W/\"0123456789abcdef\"";
    (void)kelo::NoneMatchNames(value, tag);
    check(kelo::NoneMatchNames(std::string(value) + ", " + tag, tag));
  }
  (void)kelo::HasFormBody(request);
  for (std::string_view name : {"r", ""}) {
    std::optional<std::string> value = kelo::FirstFormValue(request.rawQuery, name);
    if (value) check(value->size() <= request.rawQuery.size());
    (void)kelo::FormValue(request, name);
  }

  static Seen seen;
  static const Router kService = makeRouter(&seen, true);
  static const Router kNoIndex = makeRouter(&seen, false);
  serve(kService, &seen, request);
  serve(kNoIndex, &seen, request);
  return 0;
}
