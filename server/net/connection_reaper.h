// Every open connection of a listener, and the closing of those whose client
// has stalled: past its time-out (a sweep now and then), or, when
// descriptors run short, those that have waited longest on their client
// (eviction). A request being answered is never closed here.
//
// Thread-safety: Register, Unregister, All, EvictStalled and
// CountConnections may be called from any thread; StartSweeping runs on the
// loop it is given, EndSweeping once that loop no longer runs.
#ifndef SERVER_NET_CONNECTION_REAPER_H_
#define SERVER_NET_CONNECTION_REAPER_H_

#include <array>
#include <cstddef>
#include <list>
#include <memory>
#include <optional>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "server/net/http_server.h"
#include "server/net/loop_socket.h"

namespace kelo::net {

class HttpSession;

class ConnectionReaper {
 public:
  // Closes connections past the time-outs of `limits` once sweeping.
  explicit ConnectionReaper(const HttpLimits& limits);

  // Every open connection, for the few occasions that look at them all
  // (descriptors running short, the sweep, the orderly stop); a request
  // touches none of it.
  using Registry = std::list<std::weak_ptr<HttpSession>>;
  Registry::iterator Register(const std::shared_ptr<HttpSession>& session) EXCLUDES(mutex_);
  void Unregister(Registry::iterator at) EXCLUDES(mutex_);
  // The connections still open. The caller may hold the last share of some,
  // so it lets go of them outside any lock their end takes.
  std::vector<std::shared_ptr<HttpSession>> All() EXCLUDES(mutex_);

  // Closes up to `count` of the connections that have waited longest on
  // their client (all for 0; then only those idle between requests, as an
  // orderly stop lets requests under way finish).
  void EvictStalled(size_t count) EXCLUDES(mutex_);

  // Open connections by state. Walks them all: for a scrape, not a request.
  std::array<size_t, HttpServer::kConnectionStates> CountConnections() EXCLUDES(mutex_);

  // From now on, on `loop` (where it is called), every so often closes the
  // connections whose client has stalled past its time-out. One pass over
  // all of them now and then, rather than a timer per connection, keeps the
  // time-outs off each request's path.
  void StartSweeping(LoopExecutor loop) EXCLUDES(mutex_);
  // Lets go of the sweep's timer, which must go before its loop does.
  void EndSweeping() { sweep_.reset(); }

 private:
  void sweep() EXCLUDES(mutex_);

  const std::chrono::milliseconds period_;
  base::Mutex mutex_;
  Registry sessions_ GUARDED_BY(mutex_);
  std::optional<LoopTimer> sweep_;  // only on its loop
};

}  // namespace kelo::net

#endif  // SERVER_NET_CONNECTION_REAPER_H_
