// The HTTP/1.1 listener: turns each request into a Request for the route
// table and sends back the Response. Keep-alive, no read or write time-outs,
// one detached thread per accepted connection, request bodies up to 1 MiB
// (413 beyond). A handler that throws loses only its own request: the
// connection is closed without an answer and the failure goes to standard
// error.
//
// Thread-safety: Serve runs on one thread; Shutdown and port may be called
// from any thread.
#ifndef SERVER_NET_HTTP_SERVER_H_
#define SERVER_NET_HTTP_SERVER_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "server/net/listener.h"
#include "server/net/router.h"
#include "vesk/error.h"

namespace kelo::net {

class HttpServer {
 public:
  // Listens on `address`: "host:port", ":port" for all interfaces, or the
  // empty text for port 80 on all interfaces. On failure returns the error
  // (e.g. "listen tcp :10080: bind: Address already in use") and leaves `*out`
  // empty.
  static vesk::Error Listen(const std::string& address, std::unique_ptr<HttpServer>* out);

  // The bound port.
  int port() const { return listener_->port(); }

  // Serves connections with `router`, which must outlive every connection
  // (the service's lives as long as the process). Returns only when accepting
  // fails, with that error.
  vesk::Error Serve(const Router& router);

  // Makes Serve return; connections already accepted go on.
  void Shutdown() { listener_->Shutdown(); }

  // The orderly end: stops accepting, lets requests in flight finish for up
  // to `grace`, closes connections waiting between requests, and returns
  // when no connection is left or the grace has run out.
  void Stop(std::chrono::milliseconds grace);

  // Connections accepted and not yet closed.
  size_t OpenConnections() const { return open_.load(std::memory_order_relaxed); }

 private:
  explicit HttpServer(std::unique_ptr<Listener> listener) : listener_(std::move(listener)) {}

  std::unique_ptr<Listener> listener_;
  std::atomic<size_t> open_{0};
};

// Listens on `address` (as HttpServer::Listen) and serves until accepting
// fails. Returns the error of listening or accepting.
vesk::Error ListenAndServeHTTP(const std::string& address, const Router& router);

}  // namespace kelo::net

#endif  // SERVER_NET_HTTP_SERVER_H_
