/*
 * Keeps a handler's status and header fields within what HTTP can carry: a bad status or value is
 * replaced, while a bad name is only reported, leaving the caller to act.
 */
#include "server/net/response_headers.h"

// Boost 1.74's headers rely on these without including them.
#include <ostream>
#include <utility>

#include <boost/beast/http/status.hpp>

namespace kelo::net {

int ValidStatus(int status) { return status >= 100 && status <= 999 ? status : 500; }

// Integer division puts all of 100 to 199 in the 1xx class.
bool StatusAllowsBody(int status) { return !(status / 100 == 1 || status == 204 || status == 304); }

std::string ReasonPhrase(int status) {
  namespace http = boost::beast::http;
  auto known = http::int_to_status(static_cast<unsigned>(status));
  // A code Beast does not list, such as 299, becomes "status code 299".
  if (known == http::status::unknown) return "status code " + std::to_string(status);
  return std::string(http::obsolete_reason(known));
}

bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool token = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!token) return false;
  }
  return true;
}

std::string SanitizeHeaderValue(std::string_view value) {
  std::string out(value);
  for (char& c : out) {
    // Replacing keeps the length: "a\r\nb" becomes "a", two spaces, "b".
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return out;
}

}  // namespace kelo::net
