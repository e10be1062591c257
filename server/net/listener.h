// A listening stream socket (TCP or Unix-domain), made for the HTTP and
// FastCGI servers, which take it over and accept on their event loops.
//
// Thread-safety: one thread at a time.
#ifndef SERVER_NET_LISTENER_H_
#define SERVER_NET_LISTENER_H_

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"

namespace kelo::net {

class Listener {
 public:
  // Listens on TCP at `address`, "host:port" ("[v6]:port" too) as
  // ParseHostPort reads it; an empty host means all interfaces. On failure
  // returns an error such as "listen tcp :10080: bind: Address already in use"
  // or "listen tcp :99999: address :99999: invalid port" and leaves `*out`
  // empty; a malformed address is IsInvalidArgument, a refusal of the
  // system IsIOError.
  static base::Error ListenTCP(const std::string& address, std::unique_ptr<Listener>* out);

  // Listens on a Unix-domain stream socket bound to `path` (no file may exist
  // there). `bound`, if set, runs once the socket file exists and before it
  // takes connections (to set its mode, say). Errors as ListenTCP.
  static base::Error ListenUnix(const std::string& path, std::unique_ptr<Listener>* out,
                                const std::function<void()>& bound = nullptr);

  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The bound TCP port (useful after listening on port 0); 0 for Unix sockets.
  int port() const { return port_; }

  // Hands the listening socket over to the caller, who then owns it; the
  // Listener is left without one.
  int Release();

 private:
  Listener(int fd, int port) : fd_(fd), port_(port) {}

  int fd_;
  int port_;
};

// Raises the soft limit on open descriptors to the hard limit, so that every
// client the system allows can be held open.
void RaiseDescriptorLimit();

}  // namespace kelo::net

#endif  // SERVER_NET_LISTENER_H_
