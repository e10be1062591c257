// The FastCGI responder: serves the route table to a front server over TCP
// or a Unix-domain socket. Each accepted connection runs on a detached thread
// of its own and may carry many requests one after another (the front
// server's kept connections); at most 1024 at once, further ones are closed
// as they come. Request bodies are read up to 1 MiB (413
// beyond). A handler that throws loses only its own request: the connection
// is closed without an answer and the failure goes to standard error.
//
// Thread-safety: Serve runs on one thread; Shutdown and port may be called
// from any thread.
#ifndef SERVER_NET_FCGI_SERVER_H_
#define SERVER_NET_FCGI_SERVER_H_

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "base/error.h"
#include "server/net/listener.h"
#include "server/net/router.h"

namespace kelo::net {

class FcgiServer {
 public:
  // Opens the listener that `server` names: "unix://" and a socket path
  // (whatever file is at the path is removed first, and the socket's mode is
  // set to 0666 whether or not listening succeeded; both results are
  // ignored), or "tcp://" and host:port (an empty host means all
  // interfaces). The prefixes are case-sensitive. Returns "unknown server
  // bind address" for any other text, or the error of listening; `*out` is
  // then empty. Each connection's thread is made by `startThread`.
  static base::Error Listen(const std::string& server, std::unique_ptr<FcgiServer>* out,
                            ThreadStarter startThread = StartDetachedThread);

  // The bound TCP port; 0 for a Unix socket.
  int port() const { return listener_->port(); }

  // Serves connections with `router`, which must outlive every connection.
  // Returns only when accepting fails, with that error.
  base::Error Serve(const Router& router);

  // Makes Serve return; connections already accepted go on.
  void Shutdown() { listener_->Shutdown(); }

  // The orderly end: stops accepting, lets requests in flight finish for up
  // to `grace`, closes connections waiting between requests (at once) and
  // those whose request has been answered, and returns when no connection
  // is left or the grace has run out. A connection accepted but not yet read
  // counts as in flight: its request has usually been sent already.
  void Stop(std::chrono::milliseconds grace);

  // The end of a stop, once the grace is over: shuts every connection still
  // open, so that each thread ends once its handler returns (its answer is
  // lost) or at once when it waits for the front server.
  void Halt();

  // Connections accepted and not yet closed.
  size_t OpenConnections() const;

  // The connections' shared state, opaque outside the source file.
  struct Connections;

 private:
  FcgiServer(std::unique_ptr<Listener> listener, ThreadStarter startThread);

  std::unique_ptr<Listener> listener_;
  const ThreadStarter startThread_;
  // Shared with the detached connection threads, which may outlive the
  // server.
  std::shared_ptr<Connections> connections_;
};

// Listens as FcgiServer::Listen and serves until accepting fails. Returns the
// error of the address, of listening or of accepting.
base::Error listenAndServe(const std::string& server, const Router& router);

}  // namespace kelo::net

#endif  // SERVER_NET_FCGI_SERVER_H_
