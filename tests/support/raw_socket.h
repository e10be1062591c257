// Byte-level socket helpers for tests that speak to a listener directly.
#ifndef TESTS_SUPPORT_RAW_SOCKET_H_
#define TESTS_SUPPORT_RAW_SOCKET_H_

#include <string>

namespace testing_support {

// Sends all of `bytes` on the connected socket `fd`; false when the peer
// has gone (no SIGPIPE) or sending fails.
bool SendAll(int fd, const std::string& bytes);

// Everything `fd` delivers until the peer closes, or until 10 s pass with
// nothing to read.
std::string ReadAll(int fd);

// Sends `bytes` on a connection of its own to 127.0.0.1:`port` (closing our
// side for sending after them if `finish`) and returns what came back, as
// ReadAll; empty when it could not connect.
std::string Exchange(int port, const std::string& bytes, bool finish = false);

}  // namespace testing_support

#endif  // TESTS_SUPPORT_RAW_SOCKET_H_
