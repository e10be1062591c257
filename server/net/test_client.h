// Helpers for the listener tests: run real client programs (curl,
// cgi-fcgi) against servers started in the test process.
#ifndef SERVER_NET_TEST_CLIENT_H_
#define SERVER_NET_TEST_CLIENT_H_

#include <sys/types.h>

#include <string>
#include <string_view>

namespace kelo::net::testing {

struct CommandResult {
  int exitCode = -1;   // the command's exit status, or -1 if it did not exit normally
  std::string output;  // its standard output
};

// Runs `command` through /bin/sh, its standard error discarded.
CommandResult RunCommand(const std::string& command);

// A plain TCP connection to 127.0.0.1:`port` for byte-exact exchanges. Reads
// give up after ten seconds of silence.
class RawConnection {
 public:
  explicit RawConnection(int port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  void Send(std::string_view bytes);
  // Everything up to and including the first `marker`, or all that came
  // before the peer closed or went silent.
  std::string ReadUntil(std::string_view marker);
  // Everything until the peer closes (or goes silent).
  std::string ReadAll();
  // Whether bytes, or the peer's close, wait to be read; does not wait.
  bool Readable();
  // The port of this end.
  int LocalPort() const;

 private:
  int fd_;
  std::string pending_;
};

}  // namespace kelo::net::testing

#endif  // SERVER_NET_TEST_CLIENT_H_
