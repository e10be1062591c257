/*
 * Decides which status, header names and header values may go out as a handler gave them, and
 * replaces or rejects the rest.
 */
#include "server/net/response_headers.h"

// Boost 1.74's headers rely on these without including them.
#include <ostream>
#include <utility>

#include <array>
#include <boost/beast/http/status.hpp>

namespace kelo::net {

// 99 and 1000 both become 500, while an unassigned code in range, such as 799, passes.
int ValidStatus(int status) { return status >= 100 && status <= 999 ? status : 500; }

bool StatusAllowsBody(int status) { return !(status / 100 == 1 || status == 204 || status == 304); }

std::string ReasonPhrase(int status) {
  namespace http = boost::beast::http;
  auto known = http::int_to_status(static_cast<unsigned>(status));
  // Beast maps a code it doesn't list to unknown, so 299 gives "status code 299".
  if (known == http::status::unknown) return "status code " + std::to_string(status);
  return std::string(http::obsolete_reason(known));
}

namespace {

// RFC 9110's tchar: letters, digits and !#$%&'*+-.^_`|~.
constexpr std::array<bool, 256> kTokenChar = [] {
  std::array<bool, 256> table{};
  for (int c = 'a'; c <= 'z'; ++c) table[static_cast<size_t>(c)] = true;
  for (int c = 'A'; c <= 'Z'; ++c) table[static_cast<size_t>(c)] = true;
  for (int c = '0'; c <= '9'; ++c) table[static_cast<size_t>(c)] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

}  // namespace

bool ValidHeaderName(std::string_view name) {
  // Without this an empty name would pass, as the loop would find no bad byte.
  if (name.empty()) return false;
  for (char c : name) {
    // char may be signed: a byte such as 0xC3 would then be a negative index.
    if (!kTokenChar[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

std::string SanitizeHeaderValue(std::string_view value) {
  std::string out(value);
  for (char& c : out) c = SanitizeHeaderByte(c);
  return out;
}

}  // namespace kelo::net
