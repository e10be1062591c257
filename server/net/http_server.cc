#include "server/net/http_server.h"

// Boost 1.74's Asio uses std::exchange without including <utility>, which
// g++ 12 in C++20 mode no longer pulls in by itself.
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <cassert>
#include <cerrno>
#include <ctime>
#include <functional>
#include <list>
#include <optional>
#include <thread>
#include <vector>

#include "base/cpu_budget.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "base/work_pool.h"
#include "server/net/abandoned_request.h"
#include "server/net/http_date.h"
#include "server/net/listener.h"
#include "server/net/request_reader.h"
#include "server/net/response_head.h"
#include "server/net/response_headers.h"

namespace kelo::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

// After an answer that closes the connection, what the client still sends is
// read and dropped for this long, so that the answer isn't lost to a reset.
constexpr auto kLinger = std::chrono::seconds(2);
// The status a request is counted with when its client hangs up before the
// answer (nginx's, which log readers know).
constexpr int kClientClosed = 499;
// A file body goes out in pieces of this size, and the loop turns to its
// other connections after each burst.
constexpr size_t kFilePiece = 256 * 1024;
constexpr size_t kFileBurst = 1 << 20;
// Threads that read pieces of big files the page cache does not hold; a few
// keep a disk busy without letting cold files crowd out memory.
constexpr size_t kDiskThreads = 4;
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

class Session;

}  // namespace

class HttpServer::State {
 public:
  using Executor = asio::io_context::executor_type;
  using Socket = asio::basic_stream_socket<tcp, Executor>;

  State(int fd, int port, size_t threads, const HttpLimits& limits) : port_(port), limits_(limits) {
    const size_t loops = threads != 0 ? threads : base::DefaultThreadCount();
    for (size_t i = 0; i < loops; ++i) {
      loops_.push_back(std::make_unique<asio::io_context>(1));
      work_.emplace_back(loops_.back()->get_executor());
    }
    disk_ = std::make_unique<base::WorkPool>(std::min<size_t>(loops, kDiskThreads));
    acceptor_.emplace(loops_.front()->get_executor());
    retry_.emplace(loops_.front()->get_executor());
    sweep_.emplace(loops_.front()->get_executor());
    beast::error_code ec;
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    acceptor_->assign(local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
    // Accepting in batches must never block the loop.
    acceptor_->non_blocking(true, ec);
    if (limits_.reservedDescriptors != 0) {
      reserve_.null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      topUpReserve();
    }
  }

  ~State() {
    for (auto& loop : loops_) loop->stop();
    for (std::thread& thread : pool_) thread.join();
    sweep_.reset();
    retry_.reset();
    acceptor_.reset();
  }

  int port() const { return port_; }
  size_t open() const { return open_.load(std::memory_order_relaxed); }

  base::Error Serve(const Router& router) EXCLUDES(mutex_);
  void Shutdown() EXCLUDES(mutex_);
  void Stop(std::chrono::milliseconds grace) EXCLUDES(mutex_);

  const Router& router() const { return *router_; }
  bool Stopping() const { return stopping_.load(); }
  bool Halted() const { return halted_.load(); }
  void Halt() EXCLUDES(mutex_);
  const HttpLimits& limits() const { return limits_; }
  size_t timedOut() const { return timedOut_.load(std::memory_order_relaxed); }
  size_t reclaimed() const { return reclaimed_.load(std::memory_order_relaxed); }
  void CountTimedOut() { timedOut_.fetch_add(1, std::memory_order_relaxed); }
  void CountReclaimed() { reclaimed_.fetch_add(1, std::memory_order_relaxed); }
  void CountRejected(int status) {
    for (size_t i = 0; i < std::size(HttpServer::kRejectionStatuses); ++i) {
      if (HttpServer::kRejectionStatuses[i] == status) {
        rejected_[i].fetch_add(1, std::memory_order_relaxed);
        return;
      }
    }
  }
  size_t rejected(int status) const {
    for (size_t i = 0; i < std::size(HttpServer::kRejectionStatuses); ++i) {
      if (HttpServer::kRejectionStatuses[i] == status) {
        return rejected_[i].load(std::memory_order_relaxed);
      }
    }
    return 0;
  }
  std::array<size_t, HttpServer::kConnectionStates> CountConnections() EXCLUDES(mutex_);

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
                         std::function<void(size_t)> done) {
    disk_->Post([file = std::move(file), at, piece, done = std::move(done)] {
      static thread_local std::unique_ptr<char[]> scratch(new char[kFilePiece]);
      size_t got = 0;
      while (got < piece) {
        const ssize_t n = ::pread(file->fd, scratch.get(), std::min(piece - got, kFilePiece),
                                  at + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      done(got);
    });
  }

  // Closes `socket`; while the reserve is short, its descriptor becomes a
  // spare in the same step, so that no other part of the process can take
  // it in between.
  void CloseSocket(Socket& socket) EXCLUDES(reserve_.mutex) {
    beast::error_code ignored;
    if (reserve_.null >= 0 && socket.is_open()) {
      base::MutexLock lock(&reserve_.mutex);
      if (reserve_.spares.size() < limits_.reservedDescriptors) {
        const int fd = socket.release(ignored);
        if (fd >= 0 && ::dup3(reserve_.null, fd, O_CLOEXEC) == fd) {
          reserve_.spares.push_back(fd);
        } else if (fd >= 0) {
          ::close(fd);
        }
        return;
      }
    }
    socket.close(ignored);
  }

  // Sessions report here; all are safe from any thread.
  void Opened() { open_.fetch_add(1, std::memory_order_relaxed); }
  void Closed() {
    open_.fetch_sub(1, std::memory_order_relaxed);
    if (Stopping()) {
      base::MutexLock lock(&mutex_);
      changed_.SignalAll();
    }
  }

  // Every open connection, for the few occasions that look at them all
  // (descriptors running short, the orderly stop); a request touches none of
  // it.
  using Registry = std::list<std::weak_ptr<Session>>;
  Registry::iterator Register(const std::shared_ptr<Session>& session) EXCLUDES(mutex_) {
    base::MutexLock lock(&mutex_);
    return sessions_.insert(sessions_.end(), session);
  }
  void Unregister(Registry::iterator at) EXCLUDES(mutex_) {
    base::MutexLock lock(&mutex_);
    sessions_.erase(at);
  }

 private:
  asio::io_context& nextLoop();
  void accept();
  void onAccepted(beast::error_code ec, Socket socket);
  // Accepts again once a wait for the listener (a back-off, a client to
  // come) has ended, unless it ended because the listener shut down.
  void acceptAfter(beast::error_code waited);
  // Serves the accepted `socket` on its loop.
  void take(Socket socket);
  void endServing(base::Error error) EXCLUDES(mutex_);
  // Whether a client waits to be accepted.
  bool clientWaiting();
  // Gives up a spare descriptor for the client that the next accept takes;
  // false when there is none.
  bool freeSpare() EXCLUDES(reserve_.mutex);
  // Makes spares from free descriptors until the reserve is whole or there
  // are none.
  void topUpReserve() EXCLUDES(reserve_.mutex);
  // Closes up to `count` of the connections that have waited longest on
  // their client (all for 0; then only those idle between requests, as an
  // orderly stop lets requests under way finish).
  void evictStalled(size_t count) EXCLUDES(mutex_);
  // Now and then, closes the connections whose client has stalled past its
  // time-out. One pass over all of them every so often, rather than a timer
  // per connection, keeps the time-outs off each request's path.
  void sweep() EXCLUDES(mutex_);
  // The acceptor, its timers and nextLoop_ belong to the first loop, which
  // touches them unlocked.
  void assertInAcceptorLoop() const {
    assert(loops_.front()->get_executor().running_in_this_thread());
  }

  const int port_;
  const HttpLimits limits_;
  std::atomic<size_t> timedOut_{0};
  std::atomic<size_t> reclaimed_{0};
  std::atomic<size_t> held_{0};  // by all unfinished requests; see Hold
  std::array<std::atomic<size_t>, std::size(HttpServer::kRejectionStatuses)> rejected_{};
  const Router* router_ = nullptr;
  std::atomic<size_t> open_{0};
  std::chrono::milliseconds backoff_{0};

  base::Mutex mutex_;
  base::CondVar changed_;  // signalled when serving ends, and on each close while stopping
  Registry sessions_ GUARDED_BY(mutex_);
  std::atomic<bool> stopping_{false};
  std::atomic<bool> halted_{false};
  bool served_ GUARDED_BY(mutex_) = false;  // Serve's loop has ended
  base::Error servedError_ GUARDED_BY(mutex_);
  std::vector<std::thread> pool_ GUARDED_BY(mutex_);

  // One event loop per thread, each connection on one of them for its whole
  // life: its handlers need no strand, and one that follows another on the
  // same connection never has to wake a second thread. The acceptor and its
  // retry timer live on the first loop; the destructor ends them before the
  // loops go.
  std::optional<asio::basic_socket_acceptor<tcp, Executor>> acceptor_;
  std::optional<asio::basic_waitable_timer<std::chrono::steady_clock,
                                           asio::wait_traits<std::chrono::steady_clock>, Executor>>
      retry_;
  std::optional<asio::basic_waitable_timer<std::chrono::steady_clock,
                                           asio::wait_traits<std::chrono::steady_clock>, Executor>>
      sweep_;
  size_t nextLoop_ = 0;  // only on the first loop
  // The reserve of HttpLimits::reservedDescriptors, on /dev/null; sessions
  // give their descriptors back to it as they go, so it outlives them.
  struct Reserve {
    ~Reserve() {
      for (int fd : spares) ::close(fd);
      if (null >= 0) ::close(null);
    }
    int null = -1;  // what spares are made from
    base::Mutex mutex;
    std::vector<int> spares GUARDED_BY(mutex);
  } reserve_;
  // Destroyed first: pending handlers hold sessions, which report to the
  // members above as they go.
  std::vector<std::unique_ptr<asio::io_context>> loops_;
  std::vector<asio::executor_work_guard<Executor>> work_;
  // Reads of big files that the page cache does not hold, so that no loop
  // waits for the disk. Destroyed before the loops: what it finishes posts
  // back to them.
  std::unique_ptr<base::WorkPool> disk_;
};

namespace {

// One connection. Every step runs on the connection's event loop, one thread;
// at most one read or write is outstanding, so requests are answered in order.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(HttpServer::State& server, HttpServer::State::Socket socket)
      : server_(server), socket_(std::move(socket)) {
    server_.Opened();
  }
  ~Session() {
    server_.CloseSocket(socket_);
    server_.Hold(0, held_);
    server_.Unregister(registered_);
    server_.Closed();
  }

  // Begins serving; called on the connection's own event loop, where
  // everything else about it runs.
  void Start() {
    assertInLoopThread();
    registered_ = server_.Register(shared_from_this());
    awaitRequest();
  }

  HttpServer::State::Executor executor() { return socket_.get_executor(); }

  void Close() { close(); }

  // Closes the connection if it still waits on its client (between requests
  // only, when `idleOnly`).
  void CloseIfStalled(bool idleOnly) {
    assertInLoopThread();
    if (stalledSince_.load() == 0 || (idleOnly && phase() != HttpServer::kIdle)) return;
    server_.CountReclaimed();
    close();
  }

  // Closes the connection if its client is past its time-out.
  void CloseIfExpired() {
    assertInLoopThread();
    const int64_t deadline = deadline_.load();
    if (deadline == 0 || deadline > ticksNow()) return;
    server_.CountTimedOut();
    close();
  }

  HttpServer::ConnectionState phase() const { return phase_.load(std::memory_order_relaxed); }

  // Since when the connection has waited on its client without a byte
  // moving (steady clock ticks); 0 while a request is answered.
  int64_t StalledSince() const { return stalledSince_.load(); }
  // When the connection times out (steady clock ticks); 0 for never.
  int64_t Deadline() const { return deadline_.load(); }

 private:
  using Self = std::shared_ptr<Session>;

  using Phase = HttpServer::ConnectionState;

  // The connection's members go unlocked because only its own loop's thread
  // touches them; a step that runs anywhere else is a race, caught here in
  // debug builds.
  void assertInLoopThread() { assert(socket_.get_executor().running_in_this_thread()); }

  // Waiting on the client, with progress now and the time-out `span` away.
  // The mark is sequentially consistent: an orderly stop looks for idle
  // connections after marking itself, and awaitRequest looks for the stop
  // after this.
  void waitOnClient(Phase phase, std::chrono::milliseconds span) {
    phase_.store(phase, std::memory_order_relaxed);
    stalledSince_.store(std::max<int64_t>(1, ticksNow()));
    deadline_.store(ticksAfter(span), std::memory_order_relaxed);
  }

  // Between requests the connection waits for the next with a read into the
  // small buffer the reader keeps: a wait for readiness alone would cost the
  // event loop a system call each time.
  void awaitRequest() {
    assertInLoopThread();
    if (!reader_.Empty()) {
      headerDeadline_ = ticksAfter(server_.limits().header);
      parse();
      return;
    }
    reader_.Release();
    server_.Hold(reader_.Held(), held_);
    held_ = reader_.Held();
    // A new connection gets the header's time to send its first byte.
    const HttpLimits& limits = server_.limits();
    // Marked idle before the stop is looked at, and the stop marked before
    // idle connections are looked for, so that one of the two sees the other.
    waitOnClient(HttpServer::kIdle, served_ ? limits.keepAlive : limits.header);
    if (server_.Stopping()) {
      close();
      return;
    }
    std::span<char> room = reader_.Room();
    socket_.async_read_some(asio::buffer(room.data(), room.size()),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              if (ec || !self->socket_.is_open()) return;
                              self->headerDeadline_ = ticksAfter(self->server_.limits().header);
                              self->phase_.store(HttpServer::kRequest, std::memory_order_relaxed);
                              self->reader_.Commit(n);
                              self->parseHeld();
                            });
  }

  void readSome() {
    assertInLoopThread();
    // The header has a time for the whole of it, the body one for each read.
    if (reader_.InBody()) {
      waitOnClient(HttpServer::kRequest, server_.limits().body);
    } else {
      phase_.store(HttpServer::kRequest, std::memory_order_relaxed);
      stalledSince_.store(std::max<int64_t>(1, ticksNow()), std::memory_order_relaxed);
      deadline_.store(headerDeadline_, std::memory_order_relaxed);
    }
    std::span<char> room = reader_.Room();
    socket_.async_read_some(asio::buffer(room.data(), room.size()),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              // A request cut short by the client gets no answer.
                              if (ec || !self->socket_.is_open()) return;
                              self->reader_.Commit(n);
                              self->parseHeld();
                            });
  }

  // Parses what was just read, unless unfinished requests already hold all
  // the memory they may.
  void parseHeld() {
    assertInLoopThread();
    const size_t now = reader_.Held();
    const bool allowed = server_.Hold(now, held_);
    held_ = now;
    if (!allowed) {
      static const Rejection kBusy{503, "503 Service Unavailable: too many requests under way",
                                   false};
      sendError(kBusy);
      return;
    }
    parse();
  }

  void parse() {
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
        asio::async_write(socket_, asio::buffer(kContinue, sizeof kContinue - 1),
                          [self = shared_from_this()](beast::error_code ec, size_t) {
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

  void onRequest(ParsedRequest parsed) {
    assertInLoopThread();
    if (server_.Halted()) {
      close();
      return;
    }
    const size_t now = reader_.Held();
    server_.Hold(now, held_);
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
    server_.router().ServeAsync(
        request_, [self = shared_from_this()](Response response, base::Error failure) {
          asio::dispatch(self->socket_.get_executor(),
                         [self, response = std::move(response), failure]() mutable {
                           self->onAnswer(std::move(response), failure);
                         });
        });
    // An answer given at once has been sent on its way already.
    if (phase() == HttpServer::kAnswering) watchForHangUp();
  }

  // While the answer is awaited, a client that hangs up is noticed: its
  // descriptor goes at once, and whatever waits for it may give up.
  // Pipelined bytes mean the client is still there, and are left for later.
  void watchForHangUp() {
    assertInLoopThread();
    if (!reader_.Empty()) return;
    watching_ = true;
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
      self->watching_ = false;
      if (ec || self->phase() != HttpServer::kAnswering || self->hungUp_) return;
      char byte;
      const ssize_t n = ::recv(self->socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))) return;
      self->hungUp_ = true;
      // Counted as the client's close, as front servers do.
      self->server_.router().Answered(self->request_, kClientClosed,
                                      std::chrono::steady_clock::now() - self->arrived_);
      self->gone_->store(true);
      self->close();
    });
  }

  void onAnswer(Response response, const base::Error& failure) {
    assertInLoopThread();
    if (hungUp_) return;
    if (watching_) {
      beast::error_code ignored;
      socket_.cancel(ignored);
    }
    if (failure) {
      ReportAbandonedRequest("http", request_.method, request_.path, failure);
      beast::error_code ignored;
      socket_.shutdown(tcp::socket::shutdown_both, ignored);
      close();
      return;
    }
    routed_ = true;
    send(std::move(response));
  }

  // Sends `response` to the request just read.
  void send(Response response) {
    assertInLoopThread();
    status_ = ValidStatus(response.status);
    // A server on its way out says so, rather than closing under a client
    // that sends its next request.
    if (server_.Stopping()) keepAlive_ = false;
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

  // Writes the head and body a piece at a time, so that the send time-out
  // runs from the last piece the client took.
  void startWrite() {
    assertInLoopThread();
    phase_.store(HttpServer::kSending, std::memory_order_relaxed);
    outSent_ = 0;
    writeSome();
  }

  void writeSome() {
    assertInLoopThread();
    deadline_.store(ticksAfter(server_.limits().send), std::memory_order_relaxed);
    const size_t inHead = std::min(outSent_, outHead_.size());
    const std::array<asio::const_buffer, 2> left = {asio::buffer(outHead_) + inHead,
                                                    asio::buffer(outBody_) + (outSent_ - inHead)};
    socket_.async_write_some(left, [self = shared_from_this()](beast::error_code ec, size_t n) {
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

  // Sends the file body after its header, straight from the page cache, in
  // pieces: the loop goes on to other connections between bursts, and
  // memory holds none of the file. The loop never waits for the disk: what
  // it sends has been found in the page cache first, and a piece that is
  // not there is read on one of the server's disk threads, after which the
  // send goes on.
  void sendFile() {
    assertInLoopThread();
    deadline_.store(ticksAfter(server_.limits().send), std::memory_order_relaxed);
    beast::error_code ec;
    socket_.native_non_blocking(true, ec);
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
      const ssize_t n = ::sendfile(socket_.native_handle(), file_->fd, &at, want);
      if (n > 0) {
        fileSent_ += static_cast<uint64_t>(n);
        burst += static_cast<size_t>(n);
        if (burst >= kFileBurst && fileSent_ < file_->length) {
          asio::post(socket_.get_executor(), [self = shared_from_this()] { self->sendFile(); });
          return;
        }
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        socket_.async_wait(tcp::socket::wait_write,
                           [self = shared_from_this()](beast::error_code waited) {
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
      ec = n == 0 ? beast::error_code(asio::error::eof)
                  : beast::error_code(errno, asio::error::get_system_category());
    }
    onWritten(ec);
  }

  // Has a disk thread bring the piece at `at` into the page cache, then sends
  // on. The disk is not the client: no send time-out runs meanwhile.
  void readOffLoop(off_t at, size_t piece) {
    assertInLoopThread();
    deadline_.store(0, std::memory_order_relaxed);
    server_.ReadIntoPageCache(file_, at, piece,
                              [self = shared_from_this(), from = fileSent_](size_t got) {
                                asio::post(self->socket_.get_executor(), [self, from, got] {
                                  if (!self->socket_.is_open() || !self->file_) return;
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

  void onWritten(beast::error_code ec) {
    assertInLoopThread();
    deadline_.store(0, std::memory_order_relaxed);
    if (routed_) {
      routed_ = false;
      server_.router().Answered(request_, status_, std::chrono::steady_clock::now() - arrived_);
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

  // An answer for a request that could not be read; the connection closes
  // after it.
  void sendError(const Rejection& rejection) {
    assertInLoopThread();
    server_.CountRejected(rejection.status);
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

  // Closes our side and drops what the client still sends for a while, so
  // that the answer is read before the connection goes. A lingering
  // connection is the first to go when descriptors run short.
  void lingerAndClose() {
    assertInLoopThread();
    phase_.store(HttpServer::kClosing, std::memory_order_relaxed);
    stalledSince_.store(1, std::memory_order_relaxed);
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    discard_.resize(4096);
    linger_.emplace(socket_.get_executor());
    linger_->expires_after(kLinger);
    linger_->async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->close();
    });
    drain();
  }

  void drain() {
    assertInLoopThread();
    socket_.async_read_some(asio::buffer(discard_),
                            [self = shared_from_this()](beast::error_code ec, size_t) {
                              if (ec) {
                                self->close();
                                return;
                              }
                              self->drain();
                            });
  }

  void close() {
    assertInLoopThread();
    stalledSince_.store(0, std::memory_order_relaxed);
    deadline_.store(0, std::memory_order_relaxed);
    if (linger_) linger_->cancel();
    server_.CloseSocket(socket_);
  }

  HttpServer::State& server_;
  HttpServer::State::Socket socket_;
  RequestReader reader_;
  // Only while closing.
  std::optional<asio::steady_timer> linger_;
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

  HttpServer::State::Registry::iterator registered_;
  // Written on the loop, read by the sweep and the reclaim from other
  // threads, which only ever post a close back to the loop.
  std::atomic<int64_t> stalledSince_{0};
  std::atomic<int64_t> deadline_{0};
};

}  // namespace

base::Error HttpServer::State::Serve(const Router& router) {
  router_ = &router;
  {
    base::MutexLock lock(&mutex_);
    if (pool_.empty()) {
      for (auto& loop : loops_) pool_.emplace_back([loop = loop.get()] { loop->run(); });
    }
  }
  asio::post(acceptor_->get_executor(), [this] {
    accept();
    sweep();
  });
  base::MutexLock lock(&mutex_);
  while (!served_) changed_.Wait(&mutex_);
  return servedError_;
}

asio::io_context& HttpServer::State::nextLoop() {
  assertInAcceptorLoop();
  // Round robin: the loops share the connections evenly.
  return *loops_[nextLoop_++ % loops_.size()];
}

void HttpServer::State::accept() {
  assertInAcceptorLoop();
  acceptor_->async_accept(nextLoop().get_executor(), [this](beast::error_code ec, Socket socket) {
    onAccepted(ec, std::move(socket));
  });
}

void HttpServer::State::take(Socket socket) {
  beast::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  // Descriptors are handed out lowest first, so a high one means the table
  // is nearly full: make room before the next client finds none.
  const size_t limit = descriptorLimit();
  const size_t reserve = std::max<size_t>(32, limit / 32);
  const auto fd = static_cast<size_t>(socket.native_handle());
  // A client that arrives now is kept: refusing it would turn away a reader
  // while the stalled connections closed here give their descriptors back.
  if (fd + reserve >= limit) evictStalled(kEvictBatch);
  // The session is made on its own loop, whose thread also frees it: the
  // allocator takes back at once what a thread frees of its own, while what
  // it frees of another thread's may wait for that thread to allocate again.
  const Executor loop = socket.get_executor();
  asio::post(loop, [this, socket = std::move(socket)]() mutable {
    std::make_shared<Session>(*this, std::move(socket))->Start();
  });
}

void HttpServer::State::onAccepted(beast::error_code ec, Socket socket) {
  assertInAcceptorLoop();
  if (!acceptor_->is_open()) {
    endServing(base::Error::New(base::Error::Kind::kCancelled, "accept tcp: listener shut down"));
    return;
  }
  if (!ec) {
    backoff_ = std::chrono::milliseconds(0);
    if (reserve_.null >= 0) topUpReserve();
    take(std::move(socket));
    // The clients waiting behind this one are taken now too: the first loop
    // also serves connections, and one accept per pass over all of them
    // would leave a crowd arriving at once waiting for seconds. Whatever
    // goes wrong here is met again, and handled, by the next async accept.
    for (size_t i = 0; i < kAcceptBatch; ++i) {
      Socket next(nextLoop().get_executor());
      beast::error_code failed;
      acceptor_->accept(next, failed);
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
    acceptor_->async_wait(tcp::acceptor::wait_read,
                          [this](beast::error_code waited) { acceptAfter(waited); });
    return;
  }
  if (noDescriptors && freeSpare()) {
    Socket next(nextLoop().get_executor());
    beast::error_code failed;
    acceptor_->accept(next, failed);
    if (!failed) {
      take(std::move(next));
      accept();
      return;
    }
  }
  if (noDescriptors) {
    evictStalled(kEvictBatch);
  } else if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor ||
             ec == asio::error::invalid_argument) {
    endServing(base::Error::New(base::Error::Kind::kIOError, "accept tcp: " + ec.message()));
    return;
  } else if (error != ECONNABORTED && error != EPROTO && error != ENOBUFS && error != ENOMEM &&
             error != EAGAIN && error != EINTR && error != ETIMEDOUT && error != EHOSTUNREACH &&
             error != ENETUNREACH && error != ENETDOWN && error != ENONET && error != EHOSTDOWN &&
             error != EOPNOTSUPP) {
    endServing(base::Error::New(base::Error::Kind::kIOError, "accept tcp: " + ec.message()));
    return;
  }
  // Give the closing connections (or the system) a moment, then try again.
  backoff_ = std::min(std::chrono::milliseconds(1000),
                      std::max(std::chrono::milliseconds(1), backoff_ * 2));
  retry_->expires_after(backoff_);
  retry_->async_wait([this](beast::error_code waited) { acceptAfter(waited); });
}

void HttpServer::State::acceptAfter(beast::error_code waited) {
  assertInAcceptorLoop();
  if (waited || !acceptor_->is_open()) {
    endServing(base::Error::New(base::Error::Kind::kCancelled, "accept tcp: listener shut down"));
    return;
  }
  accept();
}

bool HttpServer::State::clientWaiting() {
  pollfd listener{acceptor_->native_handle(), POLLIN, 0};
  return ::poll(&listener, 1, 0) == 1 && (listener.revents & POLLIN) != 0;
}

bool HttpServer::State::freeSpare() {
  base::MutexLock lock(&reserve_.mutex);
  if (reserve_.spares.empty()) return false;
  ::close(reserve_.spares.back());
  reserve_.spares.pop_back();
  return true;
}

void HttpServer::State::topUpReserve() {
  base::MutexLock lock(&reserve_.mutex);
  while (reserve_.spares.size() < limits_.reservedDescriptors) {
    const int fd = ::fcntl(reserve_.null, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return;
    reserve_.spares.push_back(fd);
  }
}

void HttpServer::State::evictStalled(size_t count) {
  // The last hold on a session may go here; its destructor takes the lock,
  // so sessions are only let go of outside it.
  std::vector<std::shared_ptr<Session>> all;
  {
    base::MutexLock lock(&mutex_);
    all.reserve(sessions_.size());
    for (const auto& entry : sessions_) {
      if (std::shared_ptr<Session> session = entry.lock()) all.push_back(std::move(session));
    }
  }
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
    asio::post(session->executor(),
               [session = session, idleOnly] { session->CloseIfStalled(idleOnly); });
  }
}

std::array<size_t, HttpServer::kConnectionStates> HttpServer::State::CountConnections() {
  std::array<size_t, HttpServer::kConnectionStates> counts{};
  base::MutexLock lock(&mutex_);
  for (const auto& entry : sessions_) {
    if (std::shared_ptr<Session> session = entry.lock()) {
      ++counts[static_cast<size_t>(session->phase())];
    }
  }
  return counts;
}

void HttpServer::State::sweep() {
  assertInAcceptorLoop();
  const auto shortest = std::min({limits_.header, limits_.body, limits_.keepAlive, limits_.send});
  const auto period = std::clamp<std::chrono::milliseconds>(
      shortest / 4, std::chrono::milliseconds(10), std::chrono::seconds(1));
  std::vector<std::shared_ptr<Session>> expired;
  {
    const int64_t now = ticksNow();
    base::MutexLock lock(&mutex_);
    for (const auto& entry : sessions_) {
      std::shared_ptr<Session> session = entry.lock();
      if (!session) continue;
      const int64_t deadline = session->Deadline();
      if (deadline != 0 && deadline <= now) expired.push_back(std::move(session));
    }
  }
  for (auto& session : expired) {
    const Executor loop = session->executor();
    asio::post(loop, [session = std::move(session)] { session->CloseIfExpired(); });
  }
  expired.clear();
  sweep_->expires_after(period);
  sweep_->async_wait([this](beast::error_code ec) {
    if (!ec) sweep();
  });
}

void HttpServer::State::endServing(base::Error error) {
  base::MutexLock lock(&mutex_);
  if (served_) return;
  served_ = true;
  servedError_ = std::move(error);
  changed_.SignalAll();
}

void HttpServer::State::Shutdown() {
  asio::post(acceptor_->get_executor(), [this] {
    beast::error_code ignored;
    acceptor_->close(ignored);
    retry_->cancel();
  });
  // Serve may not have started accepting yet.
  base::MutexLock lock(&mutex_);
  if (pool_.empty()) {
    served_ = true;
    servedError_ =
        base::Error::New(base::Error::Kind::kCancelled, "accept tcp: listener shut down");
    changed_.SignalAll();
  }
}

void HttpServer::State::Stop(std::chrono::milliseconds grace) {
  const auto deadline = std::chrono::steady_clock::now() + grace;
  Shutdown();
  stopping_.store(true);
  evictStalled(0);
  base::MutexLock lock(&mutex_);
  while (open() != 0 && changed_.WaitUntil(&mutex_, deadline)) {
  }
}

void HttpServer::State::Halt() {
  halted_.store(true);
  std::vector<std::shared_ptr<Session>> all;
  {
    base::MutexLock lock(&mutex_);
    for (const auto& entry : sessions_) {
      if (std::shared_ptr<Session> session = entry.lock()) all.push_back(std::move(session));
    }
    if (pool_.empty()) return;
  }
  for (auto& session : all) asio::post(session->executor(), [session] { session->Close(); });
  all.clear();
  // A loop runs what is posted to it in order, one at a time: once each has
  // run a step posted after the closes, every step that could still have
  // reached the route table has ended.
  size_t pending = loops_.size();
  base::Mutex mutex;
  base::CondVar passed;
  for (auto& loop : loops_) {
    asio::post(*loop, [&] {
      base::MutexLock lock(&mutex);
      if (--pending == 0) passed.SignalAll();
    });
  }
  base::MutexLock lock(&mutex);
  while (pending != 0) passed.Wait(&mutex);
}

HttpServer::HttpServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

HttpServer::~HttpServer() = default;

base::Error HttpServer::Listen(const std::string& address, std::unique_ptr<HttpServer>* out,
                               size_t threads, const HttpLimits& limits) {
  out->reset();
  std::unique_ptr<Listener> listener;
  base::Error error = Listener::ListenTCP(address.empty() ? ":80" : address, &listener);
  if (error) return error;
  const int port = listener->port();
  out->reset(new HttpServer(std::make_unique<State>(listener->Release(), port, threads, limits)));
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
