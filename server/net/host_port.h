// The "host:port" form of TCP listen addresses, read strictly: a port that
// does not fit 16 bits must not wrap round to some other port, nor may a typo
// be taken for "any free port".
#ifndef SERVER_NET_HOST_PORT_H_
#define SERVER_NET_HOST_PORT_H_

#include <cstdint>
#include <string>

namespace kelo::net {

struct HostPort {
  std::string host;  // brackets of "[v6]" removed; empty means all interfaces
  uint16_t port = 0;
};

// Splits `address` at its last colon: "host:port", "[v6]:port", ":port"
// (all interfaces) or "host:" (port 0, any free port). The port is either a
// decimal number from 0 to 65535 written with digits only (no sign, no
// spaces; leading zeros are allowed), or the name of a TCP service the system
// knows ("http"). Returns an empty string and fills `*out` on success;
// otherwise the reason ("missing port in address", "too many colons in
// address" for an IPv6 host without brackets, "missing ']' in address",
// "unexpected '[' in address" and "unexpected ']' in address" for misplaced
// brackets, "invalid port" or "unknown port") and leaves `*out` as it was.
std::string ParseHostPort(const std::string& address, HostPort* out);

}  // namespace kelo::net

#endif  // SERVER_NET_HOST_PORT_H_
