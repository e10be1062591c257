// A listener (HttpServer or FcgiServer) serving a route table on a thread of
// its own, and stopped by its owner: whoever holds it can end it, and
// destroying it always does.
//
// Stop's wait is bounded by the deadline it is given: it stops accepting,
// lets the requests in flight finish until then, closes every connection
// left and joins the serving thread. Answers that arrive later are dropped
// by the listener (see Halt). The destructor stops with no grace.
//
// Thread-safety: StopAccepting and Stop may be called from any thread, one
// at a time; the rest is for the owner.
#ifndef SERVER_NET_SERVED_LISTENER_H_
#define SERVER_NET_SERVED_LISTENER_H_

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <utility>

#include "base/error.h"
#include "server/net/router.h"

namespace kelo::net {

template <typename Server>
class ServedListener {
 public:
  using Clock = std::chrono::steady_clock;

  // Serves `router` (which must outlive this) on `server` at once. A Serve
  // that returns an error before any stop was asked for calls `failed` with
  // it, on the serving thread.
  ServedListener(std::unique_ptr<Server> server, const Router& router,
                 std::function<void(const base::Error&)> failed)
      : server_(std::move(server)), port_(server_->port()) {
    thread_ = std::thread([this, &router, failed = std::move(failed)] {
      const base::Error err = server_->Serve(router);
      if (err && !stopping_.load() && failed) failed(err);
    });
  }

  ~ServedListener() { Stop(Clock::now()); }
  ServedListener(const ServedListener&) = delete;
  ServedListener& operator=(const ServedListener&) = delete;

  // Takes no new connection from now on and closes those waiting between
  // requests, so that several listeners can stop taking work at one moment
  // and then be waited on one after another within one deadline.
  void StopAccepting() {
    stopping_.store(true);
    server_->Stop(std::chrono::milliseconds(0));
  }

  // The orderly end, whose wait ends at `deadline` at the latest (see the
  // file's comment). Later calls return at once.
  void Stop(Clock::time_point deadline) {
    if (!thread_.joinable()) return;
    stopping_.store(true);
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    server_->Stop(std::max(left, std::chrono::milliseconds(0)));
    server_->Halt();
    thread_.join();
  }

  Server* server() const { return server_.get(); }
  // The bound port, kept after the stop.
  int port() const { return port_; }

 private:
  const std::unique_ptr<Server> server_;
  const int port_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace kelo::net

#endif  // SERVER_NET_SERVED_LISTENER_H_
