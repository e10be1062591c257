// Feeds arbitrary bytes to the listen-address parser: it never crashes, and
// what it accepts it accepts again when written back in the canonical form
// (so no two readings of one address exist).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "server/net/host_port.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string address(reinterpret_cast<const char*>(data), size);
  kelo::net::HostPort parsed;
  if (!kelo::net::ParseHostPort(address, &parsed).empty()) return 0;
  const bool brackets = parsed.host.find(':') != std::string::npos;
  const std::string again =
      (brackets ? "[" + parsed.host + "]" : parsed.host) + ":" + std::to_string(parsed.port);
  kelo::net::HostPort reparsed;
  if (!kelo::net::ParseHostPort(again, &reparsed).empty() || reparsed.host != parsed.host ||
      reparsed.port != parsed.port) {
    std::abort();
  }
  return 0;
}
