// Dates in HTTP headers (Last-Modified, If-Modified-Since, Date), always GMT.
// Safe from any thread.
#ifndef SERVER_NET_HTTP_DATE_H_
#define SERVER_NET_HTTP_DATE_H_

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace kelo::net {

// `t` in the preferred form, e.g. "Sun, 06 Nov 1994 08:49:37 GMT".
std::string FormatHttpDate(std::time_t t);

// FormatHttpDate of the current second, formatted once a second by each
// thread: the Date of every response, where formatting it afresh cost a
// tenth of a JSON answer's instructions. Valid until the thread's next call.
const std::string& CurrentHttpDate();

// Reads any of the three forms HTTP allows (preferred, RFC 850, asctime).
// Returns nothing for any other text.
std::optional<std::time_t> ParseHttpDate(std::string_view text);

}  // namespace kelo::net

#endif  // SERVER_NET_HTTP_DATE_H_
