/*
 * Looks up and replaces headers by name, ignoring ASCII case, and closes the descriptor of a file
 * body.
 */
#include "server/net/http.h"

#include <unistd.h>

#include <algorithm>

#include "base/ascii.h"

namespace kelo::net {

std::string_view Request::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (base::EqualsFoldAscii(key, name)) return value;
  }
  // The view points into this request's headers, so it must not outlive them.
  return {};
}

FileBody::~FileBody() {
  if (fd >= 0) ::close(fd);
}

void Response::SetHeader(std::string name, std::string value) {
  std::erase_if(headers,
                [&](const auto& header) { return base::EqualsFoldAscii(header.first, name); });
  headers.emplace_back(std::move(name), std::move(value));
}

}  // namespace kelo::net
