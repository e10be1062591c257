// Checks that both listeners apply to a handler's response before sending it.
// Pure functions; safe from any thread.
#ifndef SERVER_NET_RESPONSE_HEADERS_H_
#define SERVER_NET_RESPONSE_HEADERS_H_

#include <string>
#include <string_view>

namespace kelo::net {

// `status` when it is a three-digit code, else 500.
int ValidStatus(int status);

// False for 1xx, 204 and 304, which carry no body.
bool StatusAllowsBody(int status);

// The reason phrase of `status` ("OK", "Not Found"); "status code N" for
// codes without one.
std::string ReasonPhrase(int status);

// True when `name` is a non-empty HTTP token, so it cannot break the header
// block.
bool ValidHeaderName(std::string_view name);

// The byte of a header value as it is sent: CR, LF and NUL become spaces,
// so a value cannot start a header or a body of its own.
constexpr char SanitizeHeaderByte(char c) { return c == '\r' || c == '\n' || c == '\0' ? ' ' : c; }

// `value` with each byte sanitized as above.
std::string SanitizeHeaderValue(std::string_view value);

}  // namespace kelo::net

#endif  // SERVER_NET_RESPONSE_HEADERS_H_
