// What an HttpServer is made of, wired together: its event loops and their
// threads, the acceptor, the descriptor reserve, the reaper of stalled
// connections and the disk threads. Private to the listener's files.
//
// Ownership: the server and each of its sessions hold a share of the State,
// so that a session kept by an answer still to come (a route's reply, held
// by a thread the server does not own) never touches freed state. The loops
// themselves go when the server does (End): an answer handed over after
// that is dropped, and a session that outlives its loop has let go of its
// socket first.
#ifndef SERVER_NET_HTTP_SERVER_STATE_H_
#define SERVER_NET_HTTP_SERVER_STATE_H_

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "base/work_pool.h"
#include "server/net/connection_reaper.h"
#include "server/net/descriptor_reserve.h"
#include "server/net/event_loops.h"
#include "server/net/http.h"
#include "server/net/http_acceptor.h"
#include "server/net/http_server.h"
#include "server/net/loop_socket.h"
#include "server/net/router.h"

namespace kelo::net {

class HttpSession;

class HttpServer::State : public std::enable_shared_from_this<HttpServer::State> {
 public:
  State(int fd, int port, size_t threads, const HttpLimits& limits);
  ~State();

  int port() const { return port_; }
  size_t open() const { return open_.load(std::memory_order_relaxed); }

  base::Error Serve(const Router& router) EXCLUDES(mutex_);
  void Shutdown() EXCLUDES(mutex_);
  void Stop(std::chrono::milliseconds grace) EXCLUDES(mutex_);
  void Halt() EXCLUDES(mutex_);
  // The server's end: stops and joins the loops, and destroys them with
  // whatever they still hold. Sessions that outlive it (kept by answers
  // still to come) keep the rest of the State until they go.
  void End() EXCLUDES(mutex_);

  const Router& router() const { return *router_; }
  bool Stopping() const { return stopping_.load(); }
  bool Halted() const { return halted_.load(); }
  const HttpLimits& limits() const { return limits_; }
  size_t timedOut() const { return timedOut_.load(std::memory_order_relaxed); }
  size_t reclaimed() const { return reclaimed_.load(std::memory_order_relaxed); }
  void CountTimedOut() { timedOut_.fetch_add(1, std::memory_order_relaxed); }
  void CountReclaimed() { reclaimed_.fetch_add(1, std::memory_order_relaxed); }
  void CountRejected(int status);
  size_t rejected(int status) const;
  std::array<size_t, HttpServer::kConnectionStates> CountConnections() {
    return reaper_.CountConnections();
  }

  // A connection's unfinished request now holds `now` bytes, where it held
  // `before`; false when all of them together hold more than allowed.
  bool Hold(size_t now, size_t before) {
    if (now == before) return true;
    const size_t total = held_.fetch_add(now - before, std::memory_order_relaxed) + now - before;
    return now <= before || total <= limits_.unfinishedBytes;
  }

  // Reads the `piece` of `file` at `at` on a disk thread, which puts it in
  // the page cache, and then calls `done` there with the bytes read: 0 when
  // the file could not be read or ends before `at`.
  void ReadIntoPageCache(std::shared_ptr<const FileBody> file, off_t at, size_t piece,
                         std::function<void(size_t)> done);

  // Runs `step` on `loop`, one of the server's: at once when called on that
  // loop's thread, queued otherwise. Once the server has ended, `step` is
  // dropped instead. For whatever reaches a connection from a thread the
  // server does not own.
  template <class Step>
  void RunOnLoop(const LoopExecutor& loop, Step&& step) {
    loops_.RunOn(loop, std::forward<Step>(step));
  }

  DescriptorReserve& reserve() { return reserve_; }
  ConnectionReaper<HttpSession>& reaper() { return reaper_; }

  // Sessions report here; all are safe from any thread.
  void Opened() { open_.fetch_add(1, std::memory_order_relaxed); }
  void Closed() EXCLUDES(mutex_) {
    open_.fetch_sub(1, std::memory_order_relaxed);
    if (Stopping()) {
      base::MutexLock lock(&mutex_);
      changed_.SignalAll();
    }
  }

  // For the acceptor, on the first loop.
  boost::asio::io_context& nextLoop();
  // Serves the accepted `socket` on its loop.
  void Take(LoopSocket socket);
  void EndServing(base::Error error) EXCLUDES(mutex_);

 private:
  // The acceptor, its timers and nextLoop_ belong to the first loop, which
  // touches them unlocked.
  void assertInAcceptorLoop() const;

  const int port_;
  const HttpLimits limits_;
  std::atomic<size_t> timedOut_{0};
  std::atomic<size_t> reclaimed_{0};
  std::atomic<size_t> held_{0};  // by all unfinished requests; see Hold
  std::array<std::atomic<size_t>, std::size(HttpServer::kRejectionStatuses)> rejected_{};
  const Router* router_ = nullptr;
  std::atomic<size_t> open_{0};

  base::Mutex mutex_;
  base::CondVar changed_;  // signalled when serving ends, and on each close while stopping
  std::atomic<bool> stopping_{false};
  std::atomic<bool> halted_{false};
  bool served_ GUARDED_BY(mutex_) = false;  // Serve's loop has ended
  base::Error servedError_ GUARDED_BY(mutex_);

  // Sessions give their descriptors back to the reserve and unregister from
  // the reaper as they go, so both live as long as the last session.
  DescriptorReserve reserve_;
  ConnectionReaper<HttpSession> reaper_;

  // One event loop per thread, each connection on one of them for its whole
  // life: its handlers need no strand, and one that follows another on the
  // same connection never has to wake a second thread. The acceptor and the
  // reaper's sweep live on the first loop. End destroys the loops, and what
  // lives on them first.
  EventLoops loops_;
  std::optional<HttpAcceptor> acceptor_;
  size_t nextLoop_ = 0;  // only on the first loop
  // Reads of big files that the page cache does not hold, so that no loop
  // waits for the disk. Ended before the loops: what it finishes is handed
  // back to them.
  std::unique_ptr<base::WorkPool> disk_;
};

}  // namespace kelo::net

#endif  // SERVER_NET_HTTP_SERVER_STATE_H_
