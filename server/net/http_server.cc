#include "server/net/http_server.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <utility>

#include "base/cpu_budget.h"
#include "server/net/http_server_state.h"
#include "server/net/http_session.h"
#include "server/net/listener.h"

namespace kelo::net {

namespace asio = boost::asio;

namespace {

// Threads that read pieces of big files the page cache does not hold; a few
// keep a disk busy without letting cold files crowd out memory.
constexpr size_t kDiskThreads = 4;

}  // namespace

HttpServer::State::State(int fd, int port, size_t threads, const HttpLimits& limits)
    : port_(port),
      limits_(limits),
      reserve_(limits.reservedDescriptors),
      reaper_(limits),
      loops_(threads != 0 ? threads : base::DefaultThreadCount()) {
  disk_ = std::make_unique<base::WorkPool>(std::min<size_t>(loops_.size(), kDiskThreads));
  acceptor_.emplace(*this, fd, loops_.front().get_executor());
}

HttpServer::State::~State() { End(); }

void HttpServer::State::End() {
  loops_.End([this] {
    // What the disk threads finish now is dropped on its way back.
    disk_.reset();
    reaper_.EndSweeping();
    acceptor_.reset();
    // Sessions kept by answers still to come outlive the loops; they let go
    // of what belongs to a loop first. The rest go with their loop's
    // handlers.
    for (const std::shared_ptr<HttpSession>& session : reaper_.All()) session->Detach();
  });
}

void HttpServer::State::CountRejected(int status) {
  for (size_t i = 0; i < std::size(HttpServer::kRejectionStatuses); ++i) {
    if (HttpServer::kRejectionStatuses[i] == status) {
      rejected_[i].fetch_add(1, std::memory_order_relaxed);
      return;
    }
  }
}

size_t HttpServer::State::rejected(int status) const {
  for (size_t i = 0; i < std::size(HttpServer::kRejectionStatuses); ++i) {
    if (HttpServer::kRejectionStatuses[i] == status) {
      return rejected_[i].load(std::memory_order_relaxed);
    }
  }
  return 0;
}

void HttpServer::State::ReadIntoPageCache(std::shared_ptr<const FileBody> file, off_t at,
                                          size_t piece, std::function<void(size_t)> done) {
  disk_->Post([file = std::move(file), at, piece, done = std::move(done)] {
    static thread_local std::unique_ptr<char[]> scratch(new char[HttpSession::kFilePiece]);
    size_t got = 0;
    while (got < piece) {
      const ssize_t n =
          ::pread(file->fd, scratch.get(), std::min(piece - got, HttpSession::kFilePiece),
                  at + static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    done(got);
  });
}

base::Error HttpServer::State::Serve(const Router& router) {
  router_ = &router;
  loops_.Start();
  asio::post(loops_.front(), [this] {
    acceptor_->Start();
    reaper_.StartSweeping(loops_.front().get_executor());
  });
  base::MutexLock lock(&mutex_);
  while (!served_) changed_.Wait(&mutex_);
  return servedError_;
}

void HttpServer::State::assertInAcceptorLoop() const {
  assert(loops_.front().get_executor().running_in_this_thread());
}

asio::io_context& HttpServer::State::nextLoop() {
  assertInAcceptorLoop();
  // Round robin: the loops share the connections evenly.
  return loops_.loop(nextLoop_++ % loops_.size());
}

void HttpServer::State::Take(LoopSocket socket) {
  // The session is made on its own loop, whose thread also frees it: the
  // allocator takes back at once what a thread frees of its own, while what
  // it frees of another thread's may wait for that thread to allocate again.
  const LoopExecutor loop = socket.get_executor();
  asio::post(loop, [this, socket = std::move(socket)]() mutable {
    std::make_shared<HttpSession>(shared_from_this(), std::move(socket))->Start();
  });
}

void HttpServer::State::EndServing(base::Error error) {
  base::MutexLock lock(&mutex_);
  if (served_) return;
  served_ = true;
  servedError_ = std::move(error);
  changed_.SignalAll();
}

void HttpServer::State::Shutdown() {
  asio::post(loops_.front(), [this] { acceptor_->Close(); });
  // Serve may not have started accepting yet.
  if (loops_.Started()) return;
  base::MutexLock lock(&mutex_);
  served_ = true;
  servedError_ = base::Error::New(base::Error::Kind::kCancelled, "accept tcp: listener shut down");
  changed_.SignalAll();
}

void HttpServer::State::Stop(std::chrono::milliseconds grace) {
  const auto deadline = std::chrono::steady_clock::now() + grace;
  Shutdown();
  stopping_.store(true);
  reaper_.EvictStalled(0);
  base::MutexLock lock(&mutex_);
  while (open() != 0 && changed_.WaitUntil(&mutex_, deadline)) {
  }
}

void HttpServer::State::Halt() {
  halted_.store(true);
  if (!loops_.Started()) return;
  for (auto& session : reaper_.All()) {
    asio::post(session->executor(), [session] { session->Close(); });
  }
  // Once each loop has run what was posted after the closes, every step
  // that could still have reached the route table has ended.
  loops_.Pass();
}

HttpServer::HttpServer(std::shared_ptr<State> state) : state_(std::move(state)) {}

HttpServer::~HttpServer() { state_->End(); }

base::Error HttpServer::Listen(const std::string& address, std::unique_ptr<HttpServer>* out,
                               size_t threads, const HttpLimits& limits) {
  out->reset();
  std::unique_ptr<Listener> listener;
  base::Error error = Listener::ListenTCP(address.empty() ? ":80" : address, &listener);
  if (error) return error;
  const int port = listener->port();
  out->reset(new HttpServer(std::make_shared<State>(listener->Release(), port, threads, limits)));
  return {};
}

int HttpServer::port() const { return state_->port(); }

base::Error HttpServer::Serve(const Router& router) { return state_->Serve(router); }

void HttpServer::Shutdown() { state_->Shutdown(); }

void HttpServer::Stop(std::chrono::milliseconds grace) { state_->Stop(grace); }

void HttpServer::Halt() { state_->Halt(); }

size_t HttpServer::OpenConnections() const { return state_->open(); }

size_t HttpServer::TimedOut() const { return state_->timedOut(); }

size_t HttpServer::Reclaimed() const { return state_->reclaimed(); }

size_t HttpServer::Rejected(int status) const { return state_->rejected(status); }

std::array<size_t, HttpServer::kConnectionStates> HttpServer::CountConnections() const {
  return state_->CountConnections();
}

}  // namespace kelo::net
