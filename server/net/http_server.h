// The HTTP/1.1 listener: turns each request into a Request for the route
// table and sends back the Response.
//
// Connections hold no thread: a fixed pool of threads (one per usable CPU unless
// told otherwise), each running an event loop of its own, serves them; a
// connection stays on the loop it was handed to when accepted, which runs its
// reads, handlers and writes, and a connection waiting for its next request
// costs a few kB. A synchronous handler therefore holds up the other
// connections of its loop while it runs: it must not wait, and whatever may
// wait (an archive read, another thread's result) belongs in an asynchronous
// route, which holds up nobody. Keep-alive,
// HTTP/1.0, pipelined requests answered in order. What a client can make the
// server hold is bounded: the request line and header fields as RequestReader
// states (414, 431), 1 MiB of body (413), and the read buffer itself, which
// also holds chunk extensions and trailers (400, or 431 for trailers); each of
// those answers closes the connection. A handler that throws loses only its
// own request: the connection is closed without an answer and the failure
// goes to standard error.
//
// A client that stalls loses its connection, closed without an answer, after
// the time-outs of HttpLimits. A request that has fully arrived has none
// while the route table works on it, however long that takes.
//
// When descriptors run short (accepting fails for lack of them, or the newest
// connection's descriptor comes close to the process's limit), the
// connections that have waited longest on their client (idle between
// requests, or stalled amid one) are closed so that a new client still gets
// in; a request being answered is never among them.
//
// Thread-safety: Serve runs on one thread; Shutdown, Stop, port and
// OpenConnections may be called from any thread.
#ifndef SERVER_NET_HTTP_SERVER_H_
#define SERVER_NET_HTTP_SERVER_H_

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "base/error.h"
#include "server/net/router.h"

namespace kelo::net {

// How long a listener waits on its clients, and what it leaves to others.
struct HttpLimits {
  // The whole request line and header, from its first byte (from the accept
  // for a new connection).
  std::chrono::milliseconds header{std::chrono::seconds(60)};
  // Between two reads of a body.
  std::chrono::milliseconds body{std::chrono::seconds(60)};
  // Between requests on a kept-alive connection.
  std::chrono::milliseconds keepAlive{std::chrono::seconds(75)};
  // Between two writes of an answer that the client does not read.
  std::chrono::milliseconds send{std::chrono::seconds(60)};
  // What all unfinished requests (headers and bodies still arriving) may
  // hold together; a request that would take more is refused with 503.
  size_t unfinishedBytes = size_t{256} << 20;
  // Descriptors the listener keeps for itself, so that it still takes
  // clients when the rest of the process has left none (the operators'
  // listener beside a flooded public one): each is given up for a client
  // accepted then, and made again from that client's descriptor when it
  // goes.
  size_t reservedDescriptors = 0;
};

class HttpServer {
 public:
  // Listens on `address`: "host:port", ":port" for all interfaces, or the
  // empty text for port 80 on all interfaces. `threads` is the size of the
  // pool that serves the connections; 0 means base::DefaultThreadCount(). On failure
  // returns the error (e.g. "listen tcp :10080: bind: Address already in
  // use") and leaves `*out` empty.
  static base::Error Listen(const std::string& address, std::unique_ptr<HttpServer>* out,
                            size_t threads = 0, const HttpLimits& limits = {});

  // Stops the pool; connections still open are dropped. A route's answer
  // that comes later is dropped, and touches nothing of the server.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The bound port.
  int port() const;

  // Serves connections with `router`, which must outlive the server. Returns
  // only when accepting fails or after Shutdown or Stop, with that error.
  base::Error Serve(const Router& router);

  // Makes Serve return; connections already accepted go on.
  void Shutdown();

  // The orderly end: stops accepting, lets requests in flight finish for up
  // to `grace`, closes connections waiting between requests, and returns
  // when no connection is left or the grace has run out.
  void Stop(std::chrono::milliseconds grace);

  // The end of a stop, once the grace is over: closes every connection still
  // open and passes no further request to the route table. When it returns,
  // no handler runs on the server's threads or ever will; answers that come
  // later are dropped. The server must be serving or never have served.
  void Halt();

  // Connections accepted and not yet closed.
  size_t OpenConnections() const;
  // Connections closed because their client stalled past a time-out, or
  // reclaimed for their descriptor.
  size_t TimedOut() const;
  size_t Reclaimed() const;

  // The statuses of requests refused before they reached the route table,
  // and how many got each.
  static constexpr int kRejectionStatuses[] = {400, 413, 414, 431, 501, 503, 505};
  size_t Rejected(int status) const;

  // What an open connection waits for.
  enum ConnectionState {
    kIdle,       // the first byte of a request
    kRequest,    // the rest of a request's header, or its body
    kAnswering,  // the route table (a queued lyric, a composition)
    kSending,    // the client to take the answer
    kClosing,    // the client to go, after the last answer
  };
  static constexpr size_t kConnectionStates = 5;
  // Open connections by state. Walks them all: for a scrape, not a request.
  std::array<size_t, kConnectionStates> CountConnections() const;

  class State;

 private:
  explicit HttpServer(std::shared_ptr<State> state);

  // Shared with the sessions, which may outlive the server.
  std::shared_ptr<State> state_;
};

}  // namespace kelo::net

#endif  // SERVER_NET_HTTP_SERVER_H_
