// A listening stream socket (TCP or Unix-domain) and its accept loop, shared
// by the HTTP and FastCGI servers.
//
// Thread-safety: Accept is called by one thread; Shutdown may be called from
// any thread while Accept blocks, and makes it fail.
#ifndef SERVER_NET_LISTENER_H_
#define SERVER_NET_LISTENER_H_

#include <atomic>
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

  // Accepts connections until accepting fails, handing each connected socket
  // (close-on-exec; the callee owns it) to `serve`, which must not block.
  // Transient failures (an aborted connection, running out of descriptors or
  // memory) are waited out rather than ending the loop. Returns the error
  // that ended it: IsCancelled after Shutdown, IsIOError otherwise.
  base::Error AcceptLoop(const std::function<void(int fd)>& serve);

  // Makes AcceptLoop return; the socket is closed when the Listener goes.
  void Shutdown();

  // Hands the listening socket over to the caller, who then owns it; the
  // Listener is left without one.
  int Release();

 private:
  Listener(int fd, std::string network, std::string address, int port)
      : fd_(fd), network_(std::move(network)), address_(std::move(address)), port_(port) {}

  int fd_;
  std::string network_;  // "tcp" or "unix", for error texts
  std::string address_;
  int port_;
  std::atomic<bool> shutdown_{false};
};

// Raises the soft limit on open descriptors to the hard limit, so that every
// client the system allows can be held open.
void RaiseDescriptorLimit();

// Starts `body` on a thread of its own, detached; false when no thread can be
// made. StartDetachedThread is the system's way; a test puts in one that
// fails, as the system does at its thread limit.
using ThreadStarter = std::function<bool(std::function<void()> body)>;
bool StartDetachedThread(std::function<void()> body);

// Runs `body` on a thread that `start` makes and returns true. When none can
// be made, closes `fd` instead, so that the client sees its connection drop,
// and returns false.
bool RunDetached(int fd, std::function<void()> body,
                 const ThreadStarter& start = StartDetachedThread);

}  // namespace kelo::net

#endif  // SERVER_NET_LISTENER_H_
