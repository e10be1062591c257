// Every open connection of a listener, and the closing of those whose client
// has stalled: past its time-out (a sweep now and then), or, when
// descriptors run short, those that have waited longest on their client
// (eviction). A request being answered is never closed here. The HTTP and
// FastCGI listeners share it, each over its own sessions.
//
// `Session` tells when it times out (Deadline(), steady clock ticks, 0 for
// never), its loop (executor()) and closes itself there (CloseIfExpired());
// for eviction and counting, also StalledSince(), CloseIfStalled(idleOnly)
// and phase() (an HttpServer::ConnectionState).
//
// Thread-safety: Register, Unregister, All, EvictStalled and
// CountConnections may be called from any thread; StartSweeping runs on the
// loop it is given, EndSweeping once that loop no longer runs.
#ifndef SERVER_NET_CONNECTION_REAPER_H_
#define SERVER_NET_CONNECTION_REAPER_H_

#include <algorithm>
#include <array>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "server/net/http_server.h"
#include "server/net/loop_socket.h"

namespace kelo::net {

// How often the sweep runs for `limits`: often enough that a client is
// closed soon after the shortest of its time-outs, and not so often that the
// pass costs the loop.
std::chrono::milliseconds SweepPeriod(const HttpLimits& limits);

template <class Session>
class ConnectionReaper {
 public:
  // Closes connections past the time-outs of `limits` once sweeping.
  explicit ConnectionReaper(const HttpLimits& limits) : period_(SweepPeriod(limits)) {}

  // Every open connection, for the few occasions that look at them all
  // (descriptors running short, the sweep, the orderly stop); a request
  // touches none of it.
  using Registry = std::list<std::weak_ptr<Session>>;
  typename Registry::iterator Register(const std::shared_ptr<Session>& session) EXCLUDES(mutex_) {
    base::MutexLock lock(&mutex_);
    return sessions_.insert(sessions_.end(), session);
  }
  void Unregister(typename Registry::iterator at) EXCLUDES(mutex_) {
    base::MutexLock lock(&mutex_);
    sessions_.erase(at);
  }
  // The connections still open. The caller may hold the last share of some,
  // so it lets go of them outside any lock their end takes.
  std::vector<std::shared_ptr<Session>> All() EXCLUDES(mutex_) {
    std::vector<std::shared_ptr<Session>> all;
    base::MutexLock lock(&mutex_);
    all.reserve(sessions_.size());
    for (const auto& entry : sessions_) {
      if (std::shared_ptr<Session> session = entry.lock()) all.push_back(std::move(session));
    }
    return all;
  }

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
  void StartSweeping(LoopExecutor loop) EXCLUDES(mutex_) {
    if (sweep_) return;
    sweep_.emplace(loop);
    sweep();
  }
  // Lets go of the sweep's timer, which must go before its loop does.
  void EndSweeping() { sweep_.reset(); }

 private:
  void sweep() EXCLUDES(mutex_);

  const std::chrono::milliseconds period_;
  base::Mutex mutex_;
  Registry sessions_ GUARDED_BY(mutex_);
  std::optional<LoopTimer> sweep_;  // only on its loop
};

template <class Session>
void ConnectionReaper<Session>::EvictStalled(size_t count) {
  // The last hold on a session may go here; its destructor takes the lock,
  // so sessions are only let go of outside it.
  std::vector<std::shared_ptr<Session>> all = All();
  std::vector<std::pair<int64_t, std::shared_ptr<Session>>> stalled;
  for (auto& session : all) {
    const int64_t since = session->StalledSince();
    if (since != 0) stalled.emplace_back(since, std::move(session));
  }
  if (count != 0 && stalled.size() > count) {
    std::partial_sort(stalled.begin(), stalled.begin() + static_cast<std::ptrdiff_t>(count),
                      stalled.end(),
                      [](const auto& a, const auto& b) { return a.first < b.first; });
    stalled.resize(count);
  }
  const bool idleOnly = count == 0;
  for (auto& [since, session] : stalled) {
    boost::asio::post(session->executor(),
                      [session = session, idleOnly] { session->CloseIfStalled(idleOnly); });
  }
}

template <class Session>
std::array<size_t, HttpServer::kConnectionStates> ConnectionReaper<Session>::CountConnections() {
  std::array<size_t, HttpServer::kConnectionStates> counts{};
  base::MutexLock lock(&mutex_);
  for (const auto& entry : sessions_) {
    if (std::shared_ptr<Session> session = entry.lock()) {
      ++counts[static_cast<size_t>(session->phase())];
    }
  }
  return counts;
}

template <class Session>
void ConnectionReaper<Session>::sweep() {
  std::vector<std::shared_ptr<Session>> expired;
  {
    const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
    base::MutexLock lock(&mutex_);
    for (const auto& entry : sessions_) {
      std::shared_ptr<Session> session = entry.lock();
      if (!session) continue;
      const int64_t deadline = session->Deadline();
      if (deadline != 0 && deadline <= now) expired.push_back(std::move(session));
    }
  }
  for (auto& session : expired) {
    const LoopExecutor loop = session->executor();
    boost::asio::post(loop, [session = std::move(session)] { session->CloseIfExpired(); });
  }
  expired.clear();
  sweep_->expires_after(period_);
  sweep_->async_wait([this](boost::system::error_code ec) {
    if (!ec) sweep();
  });
}

}  // namespace kelo::net

#endif  // SERVER_NET_CONNECTION_REAPER_H_
