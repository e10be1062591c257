#include "server/net/http_acceptor.h"

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "server/net/http_server_state.h"
#include "server/net/http_session.h"

namespace kelo::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

// How many stalled connections go at once when descriptors run short.
constexpr size_t kEvictBatch = 16;
// How many waiting clients one accept takes in along with its own.
constexpr size_t kAcceptBatch = 256;

// The descriptors the process may have open, read again now and then since
// an operator may change it while the service runs.
size_t descriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1 << 20;
  return static_cast<size_t>(limit.rlim_cur);
}

}  // namespace

HttpAcceptor::HttpAcceptor(HttpServer::State& server, int fd, LoopExecutor loop)
    : server_(server), acceptor_(loop), retry_(loop) {
  error_code ec;
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
  acceptor_.assign(local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
  // Accepting in batches must never block the loop.
  acceptor_.non_blocking(true, ec);
}

void HttpAcceptor::Start() { accept(); }

void HttpAcceptor::Close() {
  error_code ignored;
  acceptor_.close(ignored);
  retry_.cancel();
}

void HttpAcceptor::accept() {
  acceptor_.async_accept(
      server_.nextLoop().get_executor(),
      [this](error_code ec, LoopSocket socket) { onAccepted(ec, std::move(socket)); });
}

void HttpAcceptor::take(LoopSocket socket) {
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  // Descriptors are handed out lowest first, so a high one means the table
  // is nearly full: make room before the next client finds none.
  const size_t limit = descriptorLimit();
  const size_t reserve = std::max<size_t>(32, limit / 32);
  const auto fd = static_cast<size_t>(socket.native_handle());
  // A client that arrives now is kept: refusing it would turn away a reader
  // while the stalled connections closed here give their descriptors back.
  if (fd + reserve >= limit) server_.reaper().EvictStalled(kEvictBatch);
  server_.Take(std::move(socket));
}

void HttpAcceptor::onAccepted(error_code ec, LoopSocket socket) {
  if (!acceptor_.is_open()) {
    server_.EndServing(
        base::Error::New(base::Error::Kind::kCancelled, "accept tcp: listener shut down"));
    return;
  }
  if (!ec) {
    backoff_ = std::chrono::milliseconds(0);
    server_.reserve().TopUp();
    take(std::move(socket));
    // The clients waiting behind this one are taken now too: the first loop
    // also serves connections, and one accept per pass over all of them
    // would leave a crowd arriving at once waiting for seconds. Whatever
    // goes wrong here is met again, and handled, by the next async accept.
    for (size_t i = 0; i < kAcceptBatch; ++i) {
      LoopSocket next(server_.nextLoop().get_executor());
      error_code failed;
      acceptor_.accept(next, failed);
      if (failed) break;
      take(std::move(next));
    }
    accept();
    return;
  }
  const int error = ec.value();
  const bool noDescriptors =
      ec.category() == asio::error::get_system_category() && (error == EMFILE || error == ENFILE);
  // Linux takes the new descriptor before it looks for a client, so a full
  // table fails every accept, with nobody waiting too: then room is made for
  // no one, and a connection that is only slow to ask would be reclaimed.
  // Readiness needs no descriptor; the accept is tried again once a client is
  // there.
  if (noDescriptors && !clientWaiting()) {
    acceptor_.async_wait(tcp::acceptor::wait_read,
                         [this](error_code waited) { acceptAfter(waited); });
    return;
  }
  if (noDescriptors && server_.reserve().FreeSpare()) {
    LoopSocket next(server_.nextLoop().get_executor());
    error_code failed;
    acceptor_.accept(next, failed);
    if (!failed) {
      take(std::move(next));
      accept();
      return;
    }
  }
  if (noDescriptors) {
    server_.reaper().EvictStalled(kEvictBatch);
  } else if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor ||
             ec == asio::error::invalid_argument) {
    server_.EndServing(
        base::Error::New(base::Error::Kind::kIOError, "accept tcp: " + ec.message()));
    return;
  } else if (error != ECONNABORTED && error != EPROTO && error != ENOBUFS && error != ENOMEM &&
             error != EAGAIN && error != EINTR && error != ETIMEDOUT && error != EHOSTUNREACH &&
             error != ENETUNREACH && error != ENETDOWN && error != ENONET && error != EHOSTDOWN &&
             error != EOPNOTSUPP) {
    server_.EndServing(
        base::Error::New(base::Error::Kind::kIOError, "accept tcp: " + ec.message()));
    return;
  }
  // Give the closing connections (or the system) a moment, then try again.
  backoff_ = std::min(std::chrono::milliseconds(1000),
                      std::max(std::chrono::milliseconds(1), backoff_ * 2));
  retry_.expires_after(backoff_);
  retry_.async_wait([this](error_code waited) { acceptAfter(waited); });
}

void HttpAcceptor::acceptAfter(error_code waited) {
  if (waited || !acceptor_.is_open()) {
    server_.EndServing(
        base::Error::New(base::Error::Kind::kCancelled, "accept tcp: listener shut down"));
    return;
  }
  accept();
}

bool HttpAcceptor::clientWaiting() {
  pollfd listener{acceptor_.native_handle(), POLLIN, 0};
  return ::poll(&listener, 1, 0) == 1 && (listener.revents & POLLIN) != 0;
}

}  // namespace kelo::net
