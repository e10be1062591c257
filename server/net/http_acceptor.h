// Takes clients in from a listening socket on the first of a server's
// loops, and hands each to the server to be served on a loop of its own.
// Errors that a busy system gives (a client gone before its accept, memory
// short) are waited out with a back-off; when descriptors run short, a
// spare of the reserve is given up for the waiting client, or the
// connections stalled longest are evicted to make room.
//
// Thread-safety: every method runs on the acceptor's loop.
#ifndef SERVER_NET_HTTP_ACCEPTOR_H_
#define SERVER_NET_HTTP_ACCEPTOR_H_

#include <boost/system/error_code.hpp>
#include <chrono>

#include "server/net/http_server.h"
#include "server/net/loop_socket.h"

namespace kelo::net {

class HttpAcceptor {
 public:
  // Takes over the listening `fd`, to accept on `loop` for `server`, which
  // owns the acceptor.
  HttpAcceptor(HttpServer::State& server, int fd, LoopExecutor loop);

  // Accepts until Close or an error that ends serving (which the server is
  // told of).
  void Start();
  // Closes the listening socket and ends the back-off: serving ends.
  void Close();

 private:
  void accept();
  void onAccepted(boost::system::error_code ec, LoopSocket socket);
  // Accepts again once a wait for the listener (a back-off, a client to
  // come) has ended, unless it ended because the listener shut down.
  void acceptAfter(boost::system::error_code waited);
  // Makes room before the next client finds none, then has the server serve
  // `socket`.
  void take(LoopSocket socket);
  // Whether a client waits to be accepted.
  bool clientWaiting();

  HttpServer::State& server_;
  LoopAcceptor acceptor_;
  LoopTimer retry_;
  std::chrono::milliseconds backoff_{0};
};

}  // namespace kelo::net

#endif  // SERVER_NET_HTTP_ACCEPTOR_H_
