/*
 * Checks the strict address parser on its own and then through the listener that uses it. The
 * first test runs a table of addresses and compares either the parsed host and port or the reason
 * for refusal. The second opens real sockets on the loopback address, so it needs a machine that
 * can bind there. The rows with "http" and "https" also rely on the system's service database.
 */
#include "server/net/host_port.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "server/net/listener.h"

namespace kelo::net {
namespace {

TEST(HostPortTest, ParsesTableOfAddresses) {
  // A row with a reason has its host and port ignored. ":8O" (a letter O) and ":0x50" hold only
  // characters that service names may have, so they reach the service lookup and give "unknown
  // port" instead of "invalid port".
  struct {
    const char* address;
    const char* reason;  // empty on success
    const char* host;
    int port;
  } cases[] = {
      {"127.0.0.1:18510", "", "127.0.0.1", 18510},
      {":10080", "", "", 10080},
      {"localhost:0", "", "localhost", 0},
      {"127.0.0.1:", "", "127.0.0.1", 0},
      {"[::1]:65535", "", "::1", 65535},
      {"[::]:80", "", "::", 80},
      {":00080", "", "", 80},
      {":http", "", "", 80},
      {"127.0.0.1:https", "", "127.0.0.1", 443},
      // Past 16 bits: refused, not wrapped round to 99999 mod 65536.
      {"127.0.0.1:99999", "invalid port", "", 0},
      {"127.0.0.1:65536", "invalid port", "", 0},
      {":4294967376", "invalid port", "", 0},  // 2^32 + 80
      {":99999999999999999999999", "invalid port", "", 0},
      // Signs and white space are no part of a port.
      {"127.0.0.1: 18510", "invalid port", "", 0},
      {"127.0.0.1:18510 ", "invalid port", "", 0},
      {"127.0.0.1:\t80", "invalid port", "", 0},
      {":+80", "invalid port", "", 0},
      {":-1", "invalid port", "", 0},
      {":8\n0", "invalid port", "", 0},
      {"::1:80", "too many colons in address", "", 0},
      {"[::1:80", "missing ']' in address", "", 0},
      {"[127.0.0.1:80", "missing ']' in address", "", 0},
      {"[[::1]]:80", "unexpected '[' in address", "", 0},
      {"[]]:80", "unexpected ']' in address", "", 0},
      {"a]:80", "unexpected ']' in address", "", 0},
      {"[]:80", "", "", 80},
      {":8O", "unknown port", "", 0},
      {":0x50", "unknown port", "", 0},
      {":no-such-service", "unknown port", "", 0},
      {":HTTP", "unknown port", "", 0},  // service names are case-sensitive
      {"127.0.0.1", "missing port in address", "", 0},
      {"", "missing port in address", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    HostPort parsed;
    // Neither value is expected by a successful row, so a result left unwritten shows up, as does
    // a refusal that writes to the output.
    parsed.host = "unchanged";
    parsed.port = 7;
    EXPECT_EQ(ParseHostPort(c.address, &parsed), c.reason);
    if (*c.reason == '\0') {
      EXPECT_EQ(parsed.host, c.host);
      EXPECT_EQ(parsed.port, c.port);
    } else {
      EXPECT_EQ(parsed.host, "unchanged");
      EXPECT_EQ(parsed.port, 7);
    }
  }
}

// The listener refuses what the parser refuses, with the address twice as
// in its other errors, and binds the port that was asked for.
TEST(HostPortTest, ListenerUsesTheStrictPort) {
  for (const char* address : {"127.0.0.1:99999", "127.0.0.1: 18510", "127.0.0.1:nope-nope"}) {
    std::unique_ptr<Listener> listener;
    base::Error err = Listener::ListenTCP(address, &listener);
    ASSERT_TRUE(err) << address;
    EXPECT_EQ(listener, nullptr);
    const std::string reason = address[10] == 'n' ? "unknown port" : "invalid port";
    EXPECT_EQ(err.Text(),
              std::string("listen tcp ") + address + ": address " + address + ": " + reason);
  }

  // An empty port means 0, for which the system picks a free one; port() must then report the port
  // really bound.
  std::unique_ptr<Listener> any;
  ASSERT_FALSE(Listener::ListenTCP("127.0.0.1:", &any));
  ASSERT_NE(any->port(), 0);
  const int port = any->port();
  any.reset();  // frees the port for the listener below
  std::unique_ptr<Listener> exact;
  base::Error err = Listener::ListenTCP("127.0.0.1:" + std::to_string(port), &exact);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(exact->port(), port);
}

}  // namespace
}  // namespace kelo::net
