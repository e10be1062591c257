/*
 * Turns an address or a file path into a bound, listening descriptor wrapped in a Listener. Both
 * entry points build a socket address and a socket, then pass them through the same
 * bind-and-listen step, whose failing step's name and errno become the error text. Until that step
 * succeeds the descriptor is a plain int; afterwards the Listener owns it, until Release hands it
 * on.
 */
#include "server/net/listener.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "server/net/host_port.h"

namespace kelo::net {
namespace {

constexpr int kBacklog = 4096;

std::string errnoText(int error) { return std::strerror(error); }

base::Error listenError(const std::string& network, const std::string& address,
                        const std::string& op, const std::string& text,
                        base::Error::Kind kind = base::Error::Kind::kIOError) {
  return base::Error::New(kind, "listen " + network + " " + address + ": " + op + ": " + text);
}

// Binds and listens on `fd`, closing it on failure. Returns the failing step
// and errno, or an empty step.
std::string bindAndListen(int fd, const sockaddr* addr, socklen_t length, int* error,
                          const std::function<void()>& bound = nullptr) {
  // errno is saved before close(), which may overwrite it.
  if (::bind(fd, addr, length) != 0) {
    *error = errno;
    ::close(fd);
    return "bind";
  }
  if (bound) bound();
  if (::listen(fd, kBacklog) != 0) {
    *error = errno;
    ::close(fd);
    return "listen";
  }
  return {};
}

// Asks the kernel, since a bind to port 0 lets it pick the port. The port is stored in network
// byte order, hence ntohs.
int boundPort(int fd) {
  sockaddr_storage addr{};
  socklen_t length = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) return 0;
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return 0;
}

}  // namespace

base::Error Listener::ListenTCP(const std::string& address, std::unique_ptr<Listener>* out) {
  // Also closes a listener the caller still held here, before the new bind.
  out->reset();
  HostPort parsed;
  if (std::string reason = ParseHostPort(address, &parsed); !reason.empty()) {
    return listenError("tcp", address, "address " + address, reason,
                       base::Error::Kind::kInvalidArgument);
  }
  std::string host = parsed.host;
  const std::string service = std::to_string(parsed.port);
  const bool anyHost = host.empty();

  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  hints.ai_family = AF_UNSPEC;
  if (anyHost) {
    // All interfaces: one dual-stack socket where IPv6 exists, else IPv4.
    hints.ai_family = AF_INET6;
    // "::" is parsed as a literal, with no name lookup, so a machine without IPv6 fails only at
    // socket() below, where the fallback is.
    hints.ai_flags |= AI_NUMERICHOST;
    host = "::";
  }
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) return listenError("tcp", address, "lookup " + address, gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> results(found, ::freeaddrinfo);

  // Prefer IPv4 when a name gives both, as "localhost" usually should.
  const addrinfo* chosen = found;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      chosen = ai;
      break;
    }
  }
  sockaddr_storage addr{};
  std::memcpy(&addr, chosen->ai_addr, chosen->ai_addrlen);
  socklen_t length = chosen->ai_addrlen;
  int family = chosen->ai_family;

  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 && family == AF_INET6 && anyHost) {
    // No IPv6 on this machine: all interfaces of IPv4 then.
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    // Both fields are in network byte order, so the port is copied unconverted.
    v4.sin_port = reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port;
    v4.sin_addr.s_addr = htonl(INADDR_ANY);
    std::memcpy(&addr, &v4, sizeof v4);
    length = sizeof v4;
    family = AF_INET;
    fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }
  if (fd < 0) return listenError("tcp", address, "socket", errnoText(errno));
  // Lets a restarted server bind while old connections on the port linger in TIME_WAIT; it must be
  // set before bind.
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (family == AF_INET6 && anyHost) {
    // The system's default may be IPv6 only, so the option is cleared explicitly, and before bind,
    // after which it can't change.
    int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  int error = 0;
  // A failure has already closed fd, so it must not be closed again here.
  std::string failed = bindAndListen(fd, reinterpret_cast<sockaddr*>(&addr), length, &error);
  if (!failed.empty()) return listenError("tcp", address, failed, errnoText(error));
  out->reset(new Listener(fd, boundPort(fd)));
  return {};
}

base::Error Listener::ListenUnix(const std::string& path, std::unique_ptr<Listener>* out,
                                 const std::function<void()>& bound) {
  out->reset();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path needs room for its terminating null: with a 108-byte sun_path, 107 bytes is the
  // longest. A null inside would cut the name short.
  if (path.empty() || path.size() >= sizeof addr.sun_path || path.find('\0') != std::string::npos) {
    return listenError("unix", path, "bind", errnoText(EINVAL));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return listenError("unix", path, "socket", errnoText(errno));
  int error = 0;
  std::string failed =
      bindAndListen(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr, &error, bound);
  if (!failed.empty()) return listenError("unix", path, failed, errnoText(error));
  out->reset(new Listener(fd, 0));
  return {};
}

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

// The -1 left behind keeps the destructor from closing the caller's descriptor.
int Listener::Release() { return std::exchange(fd_, -1); }

void RaiseDescriptorLimit() {
  rlimit limit{};
  // A soft limit of 1024 under a hard one of 4096 becomes 4096, which needs no privilege.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace kelo::net
