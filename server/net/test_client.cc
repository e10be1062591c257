/*
 * Runs shell commands and exchanges raw bytes with servers on the loopback interface. Received
 * bytes collect in pending_, from which ReadUntil cuts its answers and which Readable consults
 * before the socket. Failed setup throws, while a failed send or receive just ends the call.
 */
#include "server/net/test_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <utility>

namespace kelo::net::testing {

CommandResult RunCommand(const std::string& command) {
  CommandResult result;
  FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("popen failed: " + command);
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
  // The pipe is drained first, so the command cannot block on a full pipe while pclose waits for
  // it.
  int status = ::pclose(pipe);
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  return result;
}

RawConnection::RawConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A throwing constructor runs no destructor, so this path closes the socket itself.
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    throw std::runtime_error("connect failed");
  }
  timeval timeout{10, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
}

RawConnection::~RawConnection() { ::close(fd_); }

void RawConnection::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

std::string RawConnection::ReadUntil(std::string_view marker) {
  for (;;) {
    size_t at = pending_.find(marker);
    if (at != std::string::npos) {
      // With "ab\r\ncd" pending and marker "\r\n", this returns "ab\r\n" and keeps "cd" for the
      // next call.
      std::string head = pending_.substr(0, at + marker.size());
      pending_.erase(0, at + marker.size());
      return head;
    }
    char buffer[4096];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) return std::exchange(pending_, std::string());
    pending_.append(buffer, static_cast<size_t>(n));
  }
}

// The explicit length keeps the NULs; without it the marker would be empty and match at once,
// returning nothing.
std::string RawConnection::ReadAll() { return ReadUntil(std::string_view("\0never\0", 7)); }

bool RawConnection::Readable() {
  // Bytes already taken off the socket are invisible to poll.
  if (!pending_.empty()) return true;
  pollfd ready{fd_, POLLIN, 0};
  return ::poll(&ready, 1, 0) == 1;
}

int RawConnection::LocalPort() const {
  sockaddr_in self{};
  socklen_t size = sizeof self;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&self), &size) != 0) return -1;
  return ntohs(self.sin_port);
}

}  // namespace kelo::net::testing
