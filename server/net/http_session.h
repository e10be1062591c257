// One HTTP connection of an HttpServer: reads its requests, hands each to
// the route table and writes the answers back, in order, on the event loop
// the connection was given when accepted.
//
// Ownership: a session is kept alive by whatever still waits on it (its
// loop's pending handlers, a route's reply not yet called) and keeps a share
// of its server's State. An answer that comes after the server has halted
// is dropped; one that comes after the server has gone reaches nothing of it.
//
// Thread-safety: every step runs on the connection's loop, one thread; at
// most one read or write is outstanding. StalledSince, Deadline and phase may
// be read from any thread; the others who look at a session (the reaper, the
// stop) post what they want done to its loop.
#ifndef SERVER_NET_HTTP_SESSION_H_
#define SERVER_NET_HTTP_SESSION_H_

#include <sys/types.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <cassert>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/net/connection_reaper.h"
#include "server/net/http.h"
#include "server/net/http_server.h"
#include "server/net/loop_socket.h"
#include "server/net/request_reader.h"

namespace kelo::net {

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  // Serves `socket` for `server`, of which it keeps a share.
  HttpSession(std::shared_ptr<HttpServer::State> server, LoopSocket socket);
  ~HttpSession();
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;

  // A file body goes out in pieces of this size.
  static constexpr size_t kFilePiece = 256 * 1024;

  // Begins serving; called on the connection's own event loop, where
  // everything else about it runs.
  void Start();

  // The connection's loop.
  LoopExecutor executor() const { return loop_; }

  // Closes the connection, answered or not.
  void Close() { close(); }

  // Closes the connection if it still waits on its client (between requests
  // only, when `idleOnly`).
  void CloseIfStalled(bool idleOnly);

  // Closes the connection if its client is past its time-out.
  void CloseIfExpired();

  // What the connection waits for.
  HttpServer::ConnectionState phase() const { return phase_.load(std::memory_order_relaxed); }

  // Since when the connection has waited on its client without a byte
  // moving (steady clock ticks); 0 while a request is answered.
  int64_t StalledSince() const { return stalledSince_.load(); }

  // When the connection times out (steady clock ticks); 0 for never.
  int64_t Deadline() const { return deadline_.load(); }

  // Lets go of the socket and the timers, whose loop is going: the server
  // calls it once its loops no longer run, for the sessions that may outlive
  // them.
  void Detach();

 private:
  using Phase = HttpServer::ConnectionState;

  // The connection's members go unlocked because only its own loop's thread
  // touches them; a step that runs anywhere else is a race, caught here in
  // debug builds.
  void assertInLoopThread() const { assert(loop_.running_in_this_thread()); }

  // Waiting on the client, with progress now and the time-out `span` away.
  // The mark is sequentially consistent: an orderly stop looks for idle
  // connections after marking itself, and awaitRequest looks for the stop
  // after this.
  void waitOnClient(Phase phase, std::chrono::milliseconds span);

  // Between requests the connection waits for the next with a read into the
  // small buffer the reader keeps: a wait for readiness alone would cost the
  // event loop a system call each time.
  void awaitRequest();

  void readSome();

  // Parses what was just read, unless unfinished requests already hold all
  // the memory they may.
  void parseHeld();

  void parse();

  void onRequest(ParsedRequest parsed);

  // While the answer is awaited, a client that hangs up is noticed: its
  // descriptor goes at once, and whatever waits for it may give up.
  // Pipelined bytes mean the client is still there, and are left for later.
  void watchForHangUp();

  void onAnswer(Response response, const base::Error& failure);

  // Sends `response` to the request just read.
  void send(Response response);

  // Writes the head and body a piece at a time, so that the send time-out
  // runs from the last piece the client took.
  void startWrite();

  void writeSome();

  // Sends the file body after its header, straight from the page cache, in
  // pieces: the loop goes on to other connections between bursts, and
  // memory holds none of the file. The loop never waits for the disk: what
  // it sends has been found in the page cache first, and a piece that is
  // not there is read on one of the server's disk threads, after which the
  // send goes on.
  void sendFile();

  // Has a disk thread bring the piece at `at` into the page cache, then sends
  // on. The disk is not the client: no send time-out runs meanwhile.
  void readOffLoop(off_t at, size_t piece);

  void onWritten(boost::system::error_code ec);

  // An answer for a request that could not be read; the connection closes
  // after it.
  void sendError(const Rejection& rejection);

  // Closes our side and drops what the client still sends for a while, so
  // that the answer is read before the connection goes. A lingering
  // connection is the first to go when descriptors run short.
  void lingerAndClose();

  void drain();

  void close();

  // Closes the socket; while the server's descriptor reserve is short, its
  // descriptor becomes a spare in the same step.
  void closeSocket();

  // A share, so that a session that an answer still to come keeps (after the
  // server has gone) finds what it reports to.
  const std::shared_ptr<HttpServer::State> server_;
  // Gone (Detach) only once no loop runs.
  std::optional<LoopSocket> socket_;
  const LoopExecutor loop_;
  RequestReader reader_;
  // Only while closing.
  std::optional<boost::asio::steady_timer> linger_;
  std::vector<char> discard_;

  std::atomic<Phase> phase_{HttpServer::kIdle};  // written on the loop only
  bool served_ = false;         // a request has been read: the next waits keep-alive's time
  int64_t headerDeadline_ = 0;  // for the header under way

  // The request being answered.
  Request request_;
  std::chrono::steady_clock::time_point arrived_;
  unsigned version_ = 11;
  bool keepAlive_ = false;
  bool headOnly_ = false;
  bool routed_ = false;  // the answer came from the route table: tell its observer
  int status_ = 0;
  std::string outHead_;  // kept between answers, for its room
  std::string outBody_;
  size_t outSent_ = 0;                    // of the head and body together
  std::shared_ptr<const FileBody> file_;  // the body, sent after the head
  uint64_t fileSent_ = 0;
  uint64_t fileCached_ = 0;  // the body up to here was found in the page cache

  std::shared_ptr<std::atomic<bool>> gone_;  // the client hung up while its answer was awaited
  bool watching_ = false;                    // a wait for the hang-up is outstanding
  bool hungUp_ = false;
  size_t held_ = 0;  // what the unfinished request holds, as last told to the server

  ConnectionReaper<HttpSession>::Registry::iterator registered_;
  // Written on the loop, read by the sweep and the reclaim from other
  // threads, which only ever post a close back to the loop.
  std::atomic<int64_t> stalledSince_{0};
  std::atomic<int64_t> deadline_{0};
};

}  // namespace kelo::net

#endif  // SERVER_NET_HTTP_SESSION_H_
