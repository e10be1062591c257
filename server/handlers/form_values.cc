/*
 * Finds parameters in form-encoded text taken from a URL query or a request body. Two scanners
 * walk the text pair by pair, decoding the key before the value: one stops at the first usable
 * value, the other collects them all and remembers whether any failed to decode. The request-level
 * functions pick the sources, a qualifying body first and then the query.
 */
#include "server/handlers/form_values.h"

#include <cstddef>
#include <utility>

#include "base/ascii.h"
#include "server/net/url_path.h"

namespace kelo {
namespace {

// The result is a view into the caller's text, not a copy.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<std::string> FirstFormValue(std::string_view encoded, std::string_view name) {
  std::string key;
  std::string value;
  while (!encoded.empty()) {
    size_t amp = encoded.find('&');
    std::string_view pair = encoded.substr(0, amp);
    // The last pair has no "&" after it; npos + 1 would wrap to 0 and scan the same text forever.
    encoded = amp == std::string_view::npos ? std::string_view() : encoded.substr(amp + 1);
    if (pair.empty()) continue;
    // Only the first "=" splits, so `a=1=2` gives key `a` and value `1=2`.
    size_t eq = pair.find('=');
    std::string_view rawKey = pair.substr(0, eq);
    std::string_view rawValue =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    // Names are compared after decoding, so `%71=x` matches `q`.
    if (!net::UnescapeFormComponent(rawKey, &key) || key != name) continue;
    // A bad value does not end the search: `q=%zz&q=b` yields `b`.
    if (!net::UnescapeFormComponent(rawValue, &value)) continue;
    return value;
  }
  return std::nullopt;
}

namespace {

bool appendAll(std::string_view encoded, std::string_view name, std::vector<std::string>* values) {
  std::string key;
  bool good = true;
  while (!encoded.empty()) {
    size_t amp = encoded.find('&');
    std::string_view pair = encoded.substr(0, amp);
    encoded = amp == std::string_view::npos ? std::string_view() : encoded.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    // A key that cannot be decoded is passed over without clearing `good`, as it cannot be tied to
    // `name`.
    if (!net::UnescapeFormComponent(pair.substr(0, eq), &key) || key != name) continue;
    std::string value;
    if (!net::UnescapeFormComponent(
            eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), &value)) {
      good = false;
      continue;
    }
    values->push_back(std::move(value));
  }
  return good;
}

}  // namespace

bool AllFormValues(const net::Request& request, std::string_view name,
                   std::vector<std::string>* values) {
  bool good = true;
  if (HasFormBody(request)) good = appendAll(request.body, name, values);
  // The call stands left of `&&` so that the query is still read when the body had a bad value.
  return appendAll(request.rawQuery, name, values) && good;
}

bool HasFormBody(const net::Request& request) {
  if (request.method != "POST" && request.method != "PUT") return false;
  std::string_view type = request.Header("Content-Type");
  type = trim(type.substr(0, type.find(';')));
  return base::EqualsFoldAscii(type, "application/x-www-form-urlencoded");
}

std::optional<std::string> FormValue(const net::Request& request, std::string_view name) {
  if (HasFormBody(request)) {
    // An empty value counts as found, so `q=` in the body hides a `q` in the query.
    if (auto v = FirstFormValue(request.body, name)) return v;
  }
  return FirstFormValue(request.rawQuery, name);
}

}  // namespace kelo
