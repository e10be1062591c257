#include "server/net/host_port.h"

#include <netdb.h>
#include <netinet/in.h>

#include <string_view>
#include <vector>

namespace kelo::net {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Characters that occur in the names of services; anything else (a sign,
// white space) shows that no name was meant.
bool isNameChar(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_' ||
         c == '.' || c == '+' || c == '/' || c == '*';
}

std::string parsePort(std::string_view text, uint16_t* port) {
  if (text.empty()) {
    *port = 0;
    return {};
  }
  bool digits = true, name = true;
  for (char c : text) {
    digits = digits && isDigit(c);
    name = name && isNameChar(c);
  }
  // A leading sign would make a number out of what is no port at all.
  if (text.front() == '+' || text.front() == '-') name = false;
  if (digits) {
    uint32_t value = 0;
    for (char c : text) {
      value = value * 10 + static_cast<uint32_t>(c - '0');
      if (value > 65535) return "invalid port";
    }
    *port = static_cast<uint16_t>(value);
    return {};
  }
  if (!name) return "invalid port";
  // The reentrant lookup, since both listeners may start at the same time.
  servent entry{};
  servent* found = nullptr;
  std::vector<char> buffer(4096);
  const std::string key(text);
  if (getservbyname_r(key.c_str(), "tcp", &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr) {
    return "unknown port";
  }
  *port = ntohs(static_cast<uint16_t>(found->s_port));
  return {};
}

}  // namespace

std::string ParseHostPort(const std::string& address, HostPort* out) {
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) return "missing port in address";
  std::string host = address.substr(0, colon);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return "missing ']' in address";
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    // "::1:80" could be read more than one way; brackets say which.
    return "too many colons in address";
  }
  if (host.find('[') != std::string::npos) return "unexpected '[' in address";
  if (host.find(']') != std::string::npos) return "unexpected ']' in address";
  uint16_t port = 0;
  if (std::string reason = parsePort(std::string_view(address).substr(colon + 1), &port);
      !reason.empty()) {
    return reason;
  }
  out->host = std::move(host);
  out->port = port;
  return {};
}

}  // namespace kelo::net
