/*
 * Moves raw bytes over sockets; Exchange chains connect, send, optional half-close, read to the
 * end and close.
 */
#include "tests/support/raw_socket.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "tests/support/child_process.h"

namespace testing_support {

bool SendAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // One send may take only part of the bytes, so the next starts at `done`.
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string ReadAll(int fd) {
  // The limit holds for each recv, not for the whole read.
  timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::string all;
  char scratch[4096];
  ssize_t n;
  while ((n = ::recv(fd, scratch, sizeof scratch, 0)) > 0) {
    all.append(scratch, static_cast<size_t>(n));
  }
  return all;
}

std::string Exchange(int port, const std::string& bytes, bool finish) {
  const int fd = ConnectLoopback(port);
  if (fd < 0) return "";
  // The result is ignored: a peer that stopped reading may still have answered.
  SendAll(fd, bytes);
  if (finish) ::shutdown(fd, SHUT_WR);
  std::string answer = ReadAll(fd);
  ::close(fd);
  return answer;
}

}  // namespace testing_support
