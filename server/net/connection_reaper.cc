#include "server/net/connection_reaper.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <utility>

#include "server/net/http_session.h"

namespace kelo::net {

namespace asio = boost::asio;

namespace {

// Often enough that a client is closed soon after the shortest of its
// time-outs, and not so often that the pass costs the loop.
std::chrono::milliseconds sweepPeriod(const HttpLimits& limits) {
  const auto shortest = std::min({limits.header, limits.body, limits.keepAlive, limits.send});
  return std::clamp<std::chrono::milliseconds>(shortest / 4, std::chrono::milliseconds(10),
                                               std::chrono::seconds(1));
}

}  // namespace

ConnectionReaper::ConnectionReaper(const HttpLimits& limits) : period_(sweepPeriod(limits)) {}

ConnectionReaper::Registry::iterator ConnectionReaper::Register(
    const std::shared_ptr<HttpSession>& session) {
  base::MutexLock lock(&mutex_);
  return sessions_.insert(sessions_.end(), session);
}

void ConnectionReaper::Unregister(Registry::iterator at) {
  base::MutexLock lock(&mutex_);
  sessions_.erase(at);
}

std::vector<std::shared_ptr<HttpSession>> ConnectionReaper::All() {
  std::vector<std::shared_ptr<HttpSession>> all;
  base::MutexLock lock(&mutex_);
  all.reserve(sessions_.size());
  for (const auto& entry : sessions_) {
    if (std::shared_ptr<HttpSession> session = entry.lock()) all.push_back(std::move(session));
  }
  return all;
}

void ConnectionReaper::EvictStalled(size_t count) {
  // The last hold on a session may go here; its destructor takes the lock,
  // so sessions are only let go of outside it.
  std::vector<std::shared_ptr<HttpSession>> all = All();
  std::vector<std::pair<int64_t, std::shared_ptr<HttpSession>>> stalled;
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
    asio::post(session->executor(),
               [session = session, idleOnly] { session->CloseIfStalled(idleOnly); });
  }
}

std::array<size_t, HttpServer::kConnectionStates> ConnectionReaper::CountConnections() {
  std::array<size_t, HttpServer::kConnectionStates> counts{};
  base::MutexLock lock(&mutex_);
  for (const auto& entry : sessions_) {
    if (std::shared_ptr<HttpSession> session = entry.lock()) {
      ++counts[static_cast<size_t>(session->phase())];
    }
  }
  return counts;
}

void ConnectionReaper::StartSweeping(LoopExecutor loop) {
  if (sweep_) return;
  sweep_.emplace(loop);
  sweep();
}

void ConnectionReaper::sweep() {
  std::vector<std::shared_ptr<HttpSession>> expired;
  {
    const int64_t now = HttpSession::TicksNow();
    base::MutexLock lock(&mutex_);
    for (const auto& entry : sessions_) {
      std::shared_ptr<HttpSession> session = entry.lock();
      if (!session) continue;
      const int64_t deadline = session->Deadline();
      if (deadline != 0 && deadline <= now) expired.push_back(std::move(session));
    }
  }
  for (auto& session : expired) {
    const LoopExecutor loop = session->executor();
    asio::post(loop, [session = std::move(session)] { session->CloseIfExpired(); });
  }
  expired.clear();
  sweep_->expires_after(period_);
  sweep_->async_wait([this](boost::system::error_code ec) {
    if (!ec) sweep();
  });
}

}  // namespace kelo::net
