#include "server/net/http_session.h"

#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <utility>

#include "server/net/abandoned_request.h"
#include "server/net/descriptor_reserve.h"
#include "server/net/http_date.h"
#include "server/net/http_server_state.h"
#include "server/net/response_head.h"
#include "server/net/response_headers.h"

namespace kelo::net {

namespace asio = boost::asio;
using error_code = boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

// After an answer that closes the connection, what the client still sends is
// read and dropped for this long, so that the answer isn't lost to a reset.
constexpr auto kLinger = std::chrono::seconds(2);
// The status a request is counted with when its client hangs up before the
// answer (nginx's, which log readers know).
constexpr int kClientClosed = 499;
// A file body goes out in pieces of kFilePiece, and the loop turns to its
// other connections after each burst.
constexpr size_t kFilePiece = HttpSession::kFilePiece;
constexpr size_t kFileBurst = 1 << 20;

int64_t ticksNow() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

int64_t ticksAfter(std::chrono::milliseconds span) {
  return (std::chrono::steady_clock::now() + span).time_since_epoch().count();
}

// How many bytes of the `want` at `at` the page cache holds, from the
// first on, found without waiting for the disk: they are read (and thrown
// away) with RWF_NOWAIT, which stops where the cache does. Without a way to
// tell (an old kernel, a file system that cannot), nothing counts as held,
// so that the disk threads read it. The end of the file counts as held: the
// send finds it.
size_t cachedBytes(int fd, off_t at, size_t want) {
  static thread_local std::unique_ptr<char[]> scratch(new char[kFilePiece]);
  iovec into{scratch.get(), std::min(want, kFilePiece)};
  for (;;) {
    const ssize_t n = ::preadv2(fd, &into, 1, at, RWF_NOWAIT);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return want;
    if (errno != EINTR) return 0;
  }
}

}  // namespace

HttpSession::HttpSession(std::shared_ptr<HttpServer::State> server, LoopSocket socket)
    : server_(std::move(server)),
      socket_(std::in_place, std::move(socket)),
      loop_(socket_->get_executor()) {
  server_->Opened();
}

HttpSession::~HttpSession() {
  closeSocket();
  server_->Hold(0, held_);
  server_->reaper().Unregister(registered_);
  server_->Closed();
}

void HttpSession::Detach() {
  linger_.reset();
  socket_.reset();
}

void HttpSession::closeSocket() {
  if (!socket_ || !socket_->is_open()) return;
  boost::system::error_code ignored;
  DescriptorReserve& reserve = server_->reserve();
  if (reserve.enabled()) {
    reserve.Recycle(socket_->release(ignored));
    return;
  }
  socket_->close(ignored);
}

void HttpSession::Start() {
  assertInLoopThread();
  registered_ = server_->reaper().Register(shared_from_this());
  awaitRequest();
}

void HttpSession::CloseIfStalled(bool idleOnly) {
  assertInLoopThread();
  if (stalledSince_.load() == 0 || (idleOnly && phase() != HttpServer::kIdle)) return;
  server_->CountReclaimed();
  close();
}

void HttpSession::CloseIfExpired() {
  assertInLoopThread();
  const int64_t deadline = deadline_.load();
  if (deadline == 0 || deadline > ticksNow()) return;
  server_->CountTimedOut();
  close();
}

void HttpSession::waitOnClient(Phase phase, std::chrono::milliseconds span) {
  phase_.store(phase, std::memory_order_relaxed);
  stalledSince_.store(std::max<int64_t>(1, ticksNow()));
  deadline_.store(ticksAfter(span), std::memory_order_relaxed);
}

void HttpSession::awaitRequest() {
  assertInLoopThread();
  if (!reader_.Empty()) {
    headerDeadline_ = ticksAfter(server_->limits().header);
    parse();
    return;
  }
  reader_.Release();
  server_->Hold(reader_.Held(), held_);
  held_ = reader_.Held();
  // A new connection gets the header's time to send its first byte.
  const HttpLimits& limits = server_->limits();
  // Marked idle before the stop is looked at, and the stop marked before
  // idle connections are looked for, so that one of the two sees the other.
  waitOnClient(HttpServer::kIdle, served_ ? limits.keepAlive : limits.header);
  if (server_->Stopping()) {
    close();
    return;
  }
  std::span<char> room = reader_.Room();
  socket_->async_read_some(asio::buffer(room.data(), room.size()),
                           [self = shared_from_this()](error_code ec, size_t n) {
                             if (ec || !self->socket_->is_open()) return;
                             self->headerDeadline_ = ticksAfter(self->server_->limits().header);
                             self->phase_.store(HttpServer::kRequest, std::memory_order_relaxed);
                             self->reader_.Commit(n);
                             self->parseHeld();
                           });
}

void HttpSession::readSome() {
  assertInLoopThread();
  // The header has a time for the whole of it, the body one for each read.
  if (reader_.InBody()) {
    waitOnClient(HttpServer::kRequest, server_->limits().body);
  } else {
    phase_.store(HttpServer::kRequest, std::memory_order_relaxed);
    stalledSince_.store(std::max<int64_t>(1, ticksNow()), std::memory_order_relaxed);
    deadline_.store(headerDeadline_, std::memory_order_relaxed);
  }
  std::span<char> room = reader_.Room();
  socket_->async_read_some(asio::buffer(room.data(), room.size()),
                           [self = shared_from_this()](error_code ec, size_t n) {
                             // A request cut short by the client gets no answer.
                             if (ec || !self->socket_->is_open()) return;
                             self->reader_.Commit(n);
                             self->parseHeld();
                           });
}

void HttpSession::parseHeld() {
  assertInLoopThread();
  const size_t now = reader_.Held();
  const bool allowed = server_->Hold(now, held_);
  held_ = now;
  if (!allowed) {
    static const Rejection kBusy{503, "503 Service Unavailable: too many requests under way",
                                 false};
    sendError(kBusy);
    return;
  }
  parse();
}

void HttpSession::parse() {
  assertInLoopThread();
  switch (reader_.Parse()) {
    case RequestReader::Step::kNeedMore:
      if (reader_.Empty()) {
        awaitRequest();
      } else {
        readSome();
      }
      return;
    case RequestReader::Step::kContinue: {
      static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(*socket_, asio::buffer(kContinue, sizeof kContinue - 1),
                        [self = shared_from_this()](error_code ec, size_t) {
                          if (!ec) self->readSome();
                        });
      return;
    }
    case RequestReader::Step::kRequest:
      onRequest(reader_.TakeRequest());
      return;
    case RequestReader::Step::kRejected:
      sendError(reader_.rejection());
      return;
  }
}

void HttpSession::onRequest(ParsedRequest parsed) {
  assertInLoopThread();
  if (server_->Halted()) {
    close();
    return;
  }
  const size_t now = reader_.Held();
  server_->Hold(now, held_);
  held_ = now;
  phase_.store(HttpServer::kAnswering, std::memory_order_relaxed);
  stalledSince_.store(0, std::memory_order_relaxed);
  deadline_.store(0, std::memory_order_relaxed);
  served_ = true;
  arrived_ = std::chrono::steady_clock::now();
  version_ = parsed.version;
  keepAlive_ = parsed.keepAlive;
  headOnly_ = parsed.head;
  request_ = std::move(parsed.request);
  if (!gone_) gone_ = std::make_shared<std::atomic<bool>>(false);
  request_.gone = gone_;
  server_->router().ServeAsync(
      request_, [self = shared_from_this()](Response response, base::Error failure) {
        // The answer may come from any thread, after the server's end too.
        self->server_->RunOnLoop(self->loop_,
                                 [self, response = std::move(response), failure]() mutable {
                                   self->onAnswer(std::move(response), failure);
                                 });
      });
  // An answer given at once has been sent on its way already.
  if (phase() == HttpServer::kAnswering) watchForHangUp();
}

void HttpSession::watchForHangUp() {
  assertInLoopThread();
  if (!reader_.Empty()) return;
  watching_ = true;
  socket_->async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
    self->watching_ = false;
    if (ec || self->phase() != HttpServer::kAnswering || self->hungUp_) return;
    char byte;
    const ssize_t n = ::recv(self->socket_->native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))) return;
    self->hungUp_ = true;
    // Counted as the client's close, as front servers do.
    self->server_->router().Answered(self->request_, kClientClosed,
                                     std::chrono::steady_clock::now() - self->arrived_);
    self->gone_->store(true);
    self->close();
  });
}

void HttpSession::onAnswer(Response response, const base::Error& failure) {
  assertInLoopThread();
  if (hungUp_) return;
  // After the halt nothing more reaches the route table, its observer
  // included.
  if (server_->Halted()) {
    close();
    return;
  }
  if (watching_) {
    error_code ignored;
    socket_->cancel(ignored);
  }
  if (failure) {
    ReportAbandonedRequest("http", request_.method, request_.path, failure);
    error_code ignored;
    socket_->shutdown(tcp::socket::shutdown_both, ignored);
    close();
    return;
  }
  routed_ = true;
  send(std::move(response));
}

void HttpSession::send(Response response) {
  assertInLoopThread();
  status_ = ValidStatus(response.status);
  // A server on its way out says so, rather than closing under a client
  // that sends its next request.
  if (server_->Stopping()) keepAlive_ = false;
  outHead_.clear();
  AppendResponseHead(response, version_, keepAlive_, CurrentHttpDate(), &outHead_);
  if (StatusAllowsBody(status_) && !headOnly_) {
    if (response.file) {
      file_ = std::move(response.file);
      fileSent_ = 0;
      fileCached_ = 0;
    } else {
      outBody_ = std::move(response.body);
    }
  }
  startWrite();
}

void HttpSession::startWrite() {
  assertInLoopThread();
  phase_.store(HttpServer::kSending, std::memory_order_relaxed);
  outSent_ = 0;
  writeSome();
}

void HttpSession::writeSome() {
  assertInLoopThread();
  deadline_.store(ticksAfter(server_->limits().send), std::memory_order_relaxed);
  const size_t inHead = std::min(outSent_, outHead_.size());
  const std::array<asio::const_buffer, 2> left = {asio::buffer(outHead_) + inHead,
                                                  asio::buffer(outBody_) + (outSent_ - inHead)};
  socket_->async_write_some(left, [self = shared_from_this()](error_code ec, size_t n) {
    self->outSent_ += n;
    if (!ec && self->outSent_ < self->outHead_.size() + self->outBody_.size()) {
      self->writeSome();
      return;
    }
    if (!ec && self->file_) {
      self->sendFile();
      return;
    }
    self->onWritten(ec);
  });
}

void HttpSession::sendFile() {
  assertInLoopThread();
  deadline_.store(ticksAfter(server_->limits().send), std::memory_order_relaxed);
  error_code ec;
  socket_->native_non_blocking(true, ec);
  size_t burst = 0;
  while (!ec && fileSent_ < file_->length) {
    auto at = static_cast<off_t>(file_->offset + fileSent_);
    if (fileCached_ <= fileSent_) {
      const size_t piece =
          static_cast<size_t>(std::min<uint64_t>(file_->length - fileSent_, kFilePiece));
      const size_t cached = cachedBytes(file_->fd, at, piece);
      if (cached == 0) {
        readOffLoop(at, piece);
        return;
      }
      fileCached_ = fileSent_ + cached;
    }
    const auto want = static_cast<size_t>(fileCached_ - fileSent_);
    const ssize_t n = ::sendfile(socket_->native_handle(), file_->fd, &at, want);
    if (n > 0) {
      fileSent_ += static_cast<uint64_t>(n);
      burst += static_cast<size_t>(n);
      if (burst >= kFileBurst && fileSent_ < file_->length) {
        asio::post(loop_, [self = shared_from_this()] { self->sendFile(); });
        return;
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      socket_->async_wait(tcp::socket::wait_write, [self = shared_from_this()](error_code waited) {
        if (waited) {
          self->onWritten(waited);
          return;
        }
        self->sendFile();
      });
      return;
    }
    // The file shrank under us, or the client went: the body cannot be
    // whole, so the connection goes.
    ec = n == 0 ? error_code(asio::error::eof)
                : error_code(errno, asio::error::get_system_category());
  }
  onWritten(ec);
}

void HttpSession::readOffLoop(off_t at, size_t piece) {
  assertInLoopThread();
  deadline_.store(0, std::memory_order_relaxed);
  server_->ReadIntoPageCache(file_, at, piece,
                             [self = shared_from_this(), from = fileSent_](size_t got) {
                               self->server_->RunOnLoop(self->loop_, [self, from, got] {
                                 if (!self->socket_->is_open() || !self->file_) return;
                                 if (got == 0) {
                                   // Unreadable, or shorter than when it was opened: the body
                                   // cannot be whole.
                                   self->onWritten(asio::error::eof);
                                   return;
                                 }
                                 self->fileCached_ = from + got;
                                 self->sendFile();
                               });
                             });
}

void HttpSession::onWritten(boost::system::error_code ec) {
  assertInLoopThread();
  deadline_.store(0, std::memory_order_relaxed);
  if (routed_) {
    routed_ = false;
    server_->router().Answered(request_, status_, std::chrono::steady_clock::now() - arrived_);
  }
  file_.reset();
  outHead_.clear();
  outBody_ = {};
  request_ = Request();
  if (ec) {
    close();
    return;
  }
  if (!keepAlive_) {
    lingerAndClose();
    return;
  }
  awaitRequest();
}

void HttpSession::sendError(const Rejection& rejection) {
  assertInLoopThread();
  server_->CountRejected(rejection.status);
  std::string body = rejection.text + "\n";
  outHead_.clear();
  AppendClosingHead(rejection.status, "text/plain; charset=utf-8", body.size(), CurrentHttpDate(),
                    &outHead_);
  if (!rejection.head) outBody_ = std::move(body);
  routed_ = false;
  keepAlive_ = false;
  stalledSince_.store(0, std::memory_order_relaxed);
  startWrite();
}

void HttpSession::lingerAndClose() {
  assertInLoopThread();
  phase_.store(HttpServer::kClosing, std::memory_order_relaxed);
  stalledSince_.store(1, std::memory_order_relaxed);
  error_code ignored;
  socket_->shutdown(tcp::socket::shutdown_send, ignored);
  discard_.resize(4096);
  linger_.emplace(loop_);
  linger_->expires_after(kLinger);
  linger_->async_wait([self = shared_from_this()](error_code ec) {
    if (!ec) self->close();
  });
  drain();
}

void HttpSession::drain() {
  assertInLoopThread();
  socket_->async_read_some(asio::buffer(discard_),
                           [self = shared_from_this()](error_code ec, size_t) {
                             if (ec) {
                               self->close();
                               return;
                             }
                             self->drain();
                           });
}

void HttpSession::close() {
  assertInLoopThread();
  stalledSince_.store(0, std::memory_order_relaxed);
  deadline_.store(0, std::memory_order_relaxed);
  if (linger_) linger_->cancel();
  closeSocket();
}

}  // namespace kelo::net
