#include "server/net/http.h"

#include <unistd.h>

#include <algorithm>

namespace kelo::net {
namespace {

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

}  // namespace

std::string_view Request::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalFold(key, name)) return value;
  }
  return {};
}

FileBody::~FileBody() {
  if (fd >= 0) ::close(fd);
}

void Response::SetHeader(std::string name, std::string value) {
  std::erase_if(headers, [&](const auto& header) { return equalFold(header.first, name); });
  headers.emplace_back(std::move(name), std::move(value));
}

}  // namespace kelo::net
