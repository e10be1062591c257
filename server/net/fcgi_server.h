// The FastCGI responder: serves the route table to a front server over TCP
// or a Unix-domain socket.
//
// Connections hold no thread: a fixed pool of threads, each running an event
// loop of its own, serves them, as the HTTP listener does; a connection stays
// on its loop, which reads its records (FcgiReader), runs its handler and
// writes its answer. A connection may carry many requests one after another
// (the front server's kept connections), one at a time. What a front server
// can make the server hold is bounded as FcgiReader states (431 for params,
// 413 for bodies, both closing the connection after the answer), together
// with the HttpLimits' budget for unfinished requests (the connection closes
// past it), and a front server that stalls loses its connection after the
// HttpLimits' time-outs: the header's for the params (from the first byte of
// a request, or from the accept), the body's between reads of the body,
// keep-alive's between requests, and the send time-out between writes of an
// answer. A request that has fully arrived has none while the route table
// works on it. A handler that throws loses only its own request: the
// connection is closed without an answer and the failure goes to standard
// error. Big files go out in pieces of 64 KiB as the front server takes
// them, read on a disk thread when the page cache does not hold them.
//
// Thread-safety: Serve runs on one thread; Shutdown, Stop, Halt, port and
// OpenConnections may be called from any thread.
#ifndef SERVER_NET_FCGI_SERVER_H_
#define SERVER_NET_FCGI_SERVER_H_

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "base/error.h"
#include "server/net/http_server.h"
#include "server/net/router.h"

namespace kelo::net {

class FcgiServer {
 public:
  // Opens the listener that `server` names: "unix://" and a socket path, or
  // "tcp://" and host:port (an empty host means all interfaces). The
  // prefixes are case-sensitive. At a Unix socket's path, only a stale
  // socket (one that nobody answers on) is removed first: a socket that
  // answers gives "listen unix PATH: another process listens on the
  // socket", any other file "listen unix PATH: the path is taken by a file
  // that is not a socket". The new socket's mode is set to 0666 before it
  // takes connections, so that a front server running as another user can
  // connect. Returns "unknown server bind address" for any other text, or
  // the error of listening; `*out` is then empty. `threads` is the size of
  // the pool that serves the connections; 0 means one per core.
  static base::Error Listen(const std::string& server, std::unique_ptr<FcgiServer>* out,
                            size_t threads = 0, const HttpLimits& limits = {});

  // Stops the pool; connections still open are dropped. A Unix socket's
  // file is removed, if it is still the one this server made. A route's
  // answer that comes later is dropped, and touches nothing of the server.
  ~FcgiServer();
  FcgiServer(const FcgiServer&) = delete;
  FcgiServer& operator=(const FcgiServer&) = delete;

  // The bound TCP port; 0 for a Unix socket.
  int port() const;

  // Serves connections with `router`, which must outlive the server.
  // Returns only when accepting fails or after Shutdown or Stop, with that
  // error.
  base::Error Serve(const Router& router);

  // Makes Serve return; connections already accepted go on.
  void Shutdown();

  // The orderly end: stops accepting (and removes a Unix socket's file),
  // lets requests in flight finish for up to `grace`, closes connections
  // waiting between requests, and returns when no connection is left or the
  // grace has run out.
  void Stop(std::chrono::milliseconds grace);

  // The end of a stop, once the grace is over: closes every connection still
  // open and passes no further request to the route table. When it returns,
  // no handler runs on the server's threads or ever will; answers that come
  // later are dropped.
  void Halt();

  // Connections accepted and not yet closed.
  size_t OpenConnections() const;
  // Connections closed because their front server stalled past a time-out.
  size_t TimedOut() const;

  class State;

 private:
  explicit FcgiServer(std::shared_ptr<State> state);

  // Shared with the sessions, which may outlive the server.
  std::shared_ptr<State> state_;
};

}  // namespace kelo::net

#endif  // SERVER_NET_FCGI_SERVER_H_
