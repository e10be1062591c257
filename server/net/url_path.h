// The path part of request URLs: cleaning, percent-decoding and re-encoding.
// Pure functions; safe from any thread.
#ifndef SERVER_NET_URL_PATH_H_
#define SERVER_NET_URL_PATH_H_

#include <optional>
#include <string>
#include <string_view>

namespace kelo::net {

// The clean form of a decoded request path: a leading "/", no "." or ".."
// elements (".." above the root is dropped), no repeated slashes. A trailing
// slash survives, so "/r/./" cleans to "/r/"; the empty path cleans to "/".
std::string CleanPath(std::string_view path);

// Decodes %XX escapes ("+" stays "+": this is a path, not a form). Returns
// nothing when a "%" is not followed by two hex digits.
std::optional<std::string> UnescapePath(std::string_view raw);

// Decodes one key or value of a form ("a=1&b=2"): %XX escapes, and "+" as a
// space. Returns false when a "%" is not followed by two hex digits; *out
// then holds an unspecified prefix. *out is reused, so a caller decoding many
// pairs allocates once.
bool UnescapeFormComponent(std::string_view raw, std::string* out);

// Encodes a decoded path for a Location header: unreserved characters and
// "/$&+,:;=@" stay as they are, every other byte becomes %XX.
std::string EscapePath(std::string_view path);

}  // namespace kelo::net

#endif  // SERVER_NET_URL_PATH_H_
