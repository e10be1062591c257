// Feeds arbitrary headers to the writer of an answer's head, the way a
// handler's response reaches it, and reads the head back with Beast's own
// response parser: whatever a handler puts in a name or a value, the head is
// one well-formed status line and header block, with no field or body of
// the client's making, and the listener's fields said once. The input is
//
//   status (2 bytes) flags (1 byte) body length (2 bytes) date 0xff name 0xff value 0xff ...
//
// where the flags pick the version (1.0 or 1.1), keep-alive and a file body.
//
// Besides not crashing, these must hold:
// - SanitizeHeaderValue keeps the length and every byte but CR, LF and NUL,
//   which become spaces; ValidHeaderName holds exactly for non-empty tokens;
// - the head ends at its first blank line, each line of it is "name: value"
//   with a token name and a value without CR, LF or NUL;
// - the status line carries ValidStatus(status); Date comes once;
//   Content-Length once, as the body's length, exactly when the status allows
//   a body; Connection as the version and keep-alive ask, and no other;
// - each valid name the handler gave (but the listener's own) comes as many
//   times as given; where no value holds another control byte (and no
//   handler names a transfer coding), Beast parses the head to the same
//   fields and keep-alive;
// - the closing head of a rejected request holds the same way.
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "server/net/http.h"
#include "server/net/response_head.h"
#include "server/net/response_headers.h"

namespace {

namespace http = boost::beast::http;
using kelo::net::Response;

void check(bool ok) {
  if (!ok) std::abort();
}

bool isTokenChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// A byte that a field value may not hold as sent, CR, LF and NUL aside
// (which the writer replaces).
bool otherControl(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u < 0x20 && c != '\t' && c != '\r' && c != '\n' && c != '\0') || u == 0x7f;
}

std::vector<std::string_view> split(std::string_view in) {
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t at = in.find('\xff');
    parts.push_back(in.substr(0, at));
    if (at == std::string_view::npos) return parts;
    in.remove_prefix(at + 1);
  }
}

size_t countFields(const std::vector<std::pair<std::string, std::string>>& fields,
                   std::string_view name) {
  size_t n = 0;
  for (const auto& field : fields) n += kelo::base::EqualsFoldAscii(field.first, name);
  return n;
}

// The head's lines as fields, after checking the form of each; the status
// line's code goes to *status.
std::vector<std::pair<std::string, std::string>> readHead(std::string_view head, unsigned version,
                                                          int* status) {
  const size_t end = head.find("\r\n\r\n");
  check(end != std::string_view::npos && end + 4 == head.size());
  std::string_view rest = head.substr(0, end + 2);
  const size_t first = rest.find("\r\n");
  const std::string_view statusLine = rest.substr(0, first);
  rest.remove_prefix(first + 2);
  check(statusLine.starts_with(version == 10 ? "HTTP/1.0 " : "HTTP/1.1 "));
  check(statusLine.size() >= 13 && statusLine[12] == ' ');
  *status = std::atoi(std::string(statusLine.substr(9, 3)).c_str());
  std::vector<std::pair<std::string, std::string>> fields;
  while (!rest.empty()) {
    const size_t lineEnd = rest.find("\r\n");
    const std::string_view line = rest.substr(0, lineEnd);
    rest.remove_prefix(lineEnd + 2);
    const size_t colon = line.find(':');
    check(colon != std::string_view::npos && line.substr(colon, 2) == ": ");
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = line.substr(colon + 2);
    check(kelo::net::ValidHeaderName(name));
    for (char c : value) check(c != '\r' && c != '\n' && c != '\0');
    check(value.empty() || (value.front() != ' ' && value.front() != '\t' && value.back() != ' ' &&
                            value.back() != '\t'));
    fields.emplace_back(name, value);
  }
  return fields;
}

// Beast's reading of the head: its fields and keep-alive, or false.
bool beastReads(const std::string& head, std::vector<std::pair<std::string, std::string>>* fields,
                bool* keepAlive) {
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // a head alone: the body, if any, is not here
  parser.header_limit(1 << 20);
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(head), ec);
  if (ec || !parser.is_header_done()) return false;
  for (const auto& field : parser.get()) {
    fields->emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  *keepAlive = parser.get().keep_alive();
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  const int givenStatus = (data[0] << 8 | data[1]) % 1100;
  const unsigned version = data[2] & 1 ? 11 : 10;
  const bool keepAlive = data[2] & 2;
  const bool withFile = data[2] & 4;
  const size_t bodyLength = data[3] << 8 | data[4];
  const std::vector<std::string_view> parts =
      split(std::string_view(reinterpret_cast<const char*>(data) + 5, size - 5));
  const std::string_view date = parts[0];

  for (std::string_view part : parts) {
    const std::string sanitized = kelo::net::SanitizeHeaderValue(part);
    check(sanitized.size() == part.size());
    for (size_t i = 0; i < part.size(); ++i) {
      const char c = part[i];
      check(sanitized[i] == (c == '\r' || c == '\n' || c == '\0' ? ' ' : c));
    }
    bool token = !part.empty();
    for (char c : part) token = token && isTokenChar(static_cast<unsigned char>(c));
    check(kelo::net::ValidHeaderName(part) == token);
  }

  Response response;
  response.status = givenStatus;
  response.body.assign(withFile ? 0 : bodyLength, 'b');
  // Never read: the head only says its length.
  if (withFile) response.file = std::make_shared<kelo::net::FileBody>(-1, 0, bodyLength);
  bool controls = false;
  bool framing = false;
  for (char c : date) controls = controls || otherControl(c);
  for (size_t i = 1; i + 1 < parts.size(); i += 2) {
    response.headers.emplace_back(parts[i], parts[i + 1]);
    for (char c : parts[i + 1]) controls = controls || otherControl(c);
    // The body's framing is the listener's: no handler names a coding, and
    // beside the length one would make the head one Beast refuses.
    framing = framing || kelo::base::EqualsFoldAscii(parts[i], "Transfer-Encoding");
  }

  std::string head;
  kelo::net::AppendResponseHead(response, version, keepAlive, date, &head);
  int status = 0;
  const auto fields = readHead(head, version, &status);
  check(status == kelo::net::ValidStatus(givenStatus));

  size_t dates = 0;
  for (const auto& [name, value] : response.headers) {
    if (!kelo::net::ValidHeaderName(name) || kelo::base::EqualsFoldAscii(name, "Content-Length") ||
        kelo::base::EqualsFoldAscii(name, "Connection")) {
      continue;
    }
    dates += kelo::base::EqualsFoldAscii(name, "Date");
    check(countFields(fields, name) == countFields(response.headers, name));
  }
  check(countFields(fields, "Date") == (dates == 0 ? 1 : dates));
  const bool allowsBody = kelo::net::StatusAllowsBody(status);
  check(countFields(fields, "Content-Length") == (allowsBody ? 1 : 0));
  for (const auto& [name, value] : fields) {
    if (kelo::base::EqualsFoldAscii(name, "Content-Length")) {
      check(value == std::to_string(bodyLength));
    }
  }
  const size_t connections = countFields(fields, "Connection");
  check(connections == ((version >= 11) != keepAlive ? 1 : 0));

  std::vector<std::pair<std::string, std::string>> parsed;
  bool parsedKeepAlive = false;
  if (!controls && !framing && status >= 200) {
    check(beastReads(head, &parsed, &parsedKeepAlive));
    check(parsed == fields);
    check(parsedKeepAlive == keepAlive);
  }

  // The closing head: the content type stands for anything a caller passes.
  std::string closing;
  const std::string_view contentType = parts.size() > 1 ? parts[1] : std::string_view();
  kelo::net::AppendClosingHead(givenStatus, contentType, bodyLength, date, &closing);
  const auto closingFields = readHead(closing, 11, &status);
  check(status == kelo::net::ValidStatus(givenStatus));
  check(closingFields.size() == 4);
  check(closingFields[2] == std::make_pair(std::string("Connection"), std::string("close")));
  check(closingFields[3].second == std::to_string(bodyLength));
  return 0;
}
