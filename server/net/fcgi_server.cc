#include "server/net/fcgi_server.h"

// Boost 1.74's Asio uses std::exchange without including <utility>, which
// g++ 12 in C++20 mode no longer pulls in by itself.
#include <utility>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <list>
#include <optional>
#include <thread>
#include <vector>

#include "base/ascii.h"
#include "base/cpu_budget.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "base/work_pool.h"
#include "server/net/abandoned_request.h"
#include "server/net/connection_reaper.h"
#include "server/net/event_loops.h"
#include "server/net/fcgi_reader.h"
#include "server/net/listener.h"
#include "server/net/response_headers.h"

namespace kelo::net {

namespace asio = boost::asio;
using error_code = boost::system::error_code;

namespace {

// After an answer that closes the connection, what the front server still
// sends is read and dropped for this long, so that the answer isn't lost to
// a reset.
constexpr auto kLinger = std::chrono::seconds(2);
// The status a request is counted with when the front server hangs up
// before the answer (nginx's, which log readers know).
constexpr int kClientClosed = 499;
// The most a STDOUT record carries: the largest multiple of 8 that fits its
// 16-bit length, so that no record needs padding. A file goes out a record
// at a time.
constexpr size_t kRecordContent = 65528;
// Threads that read pieces of big files the page cache does not hold.
constexpr size_t kDiskThreads = 4;
// How many waiting front-server connections one wake of the listener takes.
constexpr size_t kAcceptBatch = 256;

int64_t ticksNow() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

int64_t ticksAfter(std::chrono::milliseconds span) {
  return (std::chrono::steady_clock::now() + span).time_since_epoch().count();
}

// Appends `text` as STDOUT records of request `id`.
void appendStdout(uint16_t id, std::string_view text, std::string* out) {
  while (!text.empty()) {
    const size_t n = std::min(text.size(), kRecordContent);
    AppendFcgiHeader(kFcgiStdout, id, n, out);
    out->append(text.substr(0, n));
    text.remove_prefix(n);
  }
}

// The CGI response head of `response`: a Status line, its fields and the
// length of the body it has.
std::string responseHead(const Response& response) {
  const int status = ValidStatus(response.status);
  std::string head = "Status: " + std::to_string(status) + " " + ReasonPhrase(status) + "\r\n";
  for (const auto& [name, value] : response.headers) {
    if (!ValidHeaderName(name)) continue;
    // The length is ours to state, from the body actually sent.
    if (base::EqualsFoldAscii(name, "Content-Length")) continue;
    head += name + ": " + SanitizeHeaderValue(value) + "\r\n";
  }
  if (StatusAllowsBody(status)) {
    const uint64_t length = response.file ? response.file->length : response.body.size();
    head += "Content-Length: " + std::to_string(length) + "\r\n";
  }
  head += "\r\n";
  return head;
}

// Lets every user connect to the socket file at `path`, which this process
// has just bound: only a socket is changed, and a link is never followed.
void openSocketFile(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) return;
  // A mode left as it was still lets this user's own front server in, so a
  // refusal only costs the others: nothing to stop for.
  if (::fchmodat(AT_FDCWD, path.c_str(), 0666, AT_SYMLINK_NOFOLLOW) != 0) return;
}

// Whether a process accepts connections on the socket at `path`.
bool socketAnswers(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int rc;
  do rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  while (rc != 0 && errno == EINTR);
  // A listener whose backlog is full still answers: EAGAIN is not stale.
  const bool answers = rc == 0 || errno == EAGAIN;
  ::close(fd);
  return answers;
}

// Makes room for a socket at `path`: nothing there, or a stale socket, which
// is removed. Anything else stays, and the error says why.
base::Error clearSocketPath(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return {};
    return base::Error::New(base::Error::Kind::kIOError,
                            "listen unix " + path + ": stat: " + std::strerror(errno));
  }
  if (!S_ISSOCK(info.st_mode)) {
    return base::Error::New(
        base::Error::Kind::kInvalidArgument,
        "listen unix " + path + ": the path is taken by a file that is not a socket");
  }
  if (socketAnswers(path)) {
    return base::Error::New(base::Error::Kind::kIOError,
                            "listen unix " + path + ": another process listens on the socket");
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return base::Error::New(
        base::Error::Kind::kIOError,
        "listen unix " + path + ": remove stale socket: " + std::strerror(errno));
  }
  return {};
}

class Session;

}  // namespace

class FcgiServer::State : public std::enable_shared_from_this<FcgiServer::State> {
 public:
  using Executor = asio::io_context::executor_type;
  using Protocol = asio::generic::stream_protocol;
  using Socket = asio::basic_stream_socket<Protocol, Executor>;
  using Timer = asio::basic_waitable_timer<std::chrono::steady_clock,
                                           asio::wait_traits<std::chrono::steady_clock>, Executor>;

  // The socket file a Unix listener made, removed when the server stops if
  // it is still that file.
  struct SocketFile {
    std::string path;
    dev_t device = 0;
    ino_t inode = 0;
  };

  State(int fd, int family, int port, std::optional<SocketFile> file, size_t threads,
        const HttpLimits& limits)
      : port_(port),
        family_(family),
        limits_(limits),
        file_(std::move(file)),
        reaper_(limits),
        loops_(threads != 0 ? threads : base::DefaultThreadCount()) {
    disk_ = std::make_unique<base::WorkPool>(std::min<size_t>(loops_.size(), kDiskThreads));
    acceptor_.emplace(loops_.front().get_executor());
    retry_.emplace(loops_.front().get_executor());
    error_code ec;
    acceptor_->assign(Protocol(family, SOCK_STREAM), fd, ec);
    acceptor_->non_blocking(true, ec);
  }

  ~State() { End(); }

  // The server's end: stops and joins the loops, destroys them with
  // whatever they still hold, and removes the socket file. Sessions that
  // outlive it (kept by answers still to come) keep the rest of the State
  // until they go.
  void End() EXCLUDES(mutex_);

  int port() const { return port_; }
  size_t open() const { return open_.load(std::memory_order_relaxed); }
  size_t timedOut() const { return timedOut_.load(std::memory_order_relaxed); }

  base::Error Serve(const Router& router) EXCLUDES(mutex_);
  void Shutdown() EXCLUDES(mutex_);
  void Stop(std::chrono::milliseconds grace) EXCLUDES(mutex_);
  void Halt() EXCLUDES(mutex_);

  const Router& router() const { return *router_; }
  bool Stopping() const { return stopping_.load(); }
  bool Halted() const { return halted_.load(); }
  const HttpLimits& limits() const { return limits_; }
  void CountTimedOut() { timedOut_.fetch_add(1, std::memory_order_relaxed); }

  // Runs `step` on `loop`, one of the server's, from any thread; dropped
  // once the server has ended.
  template <class Step>
  void RunOnLoop(const Executor& loop, Step&& step) {
    loops_.RunOn(loop, std::forward<Step>(step));
  }

  // A connection's unfinished request now holds `now` bytes, where it held
  // `before`; false when all of them together hold more than allowed.
  bool Hold(size_t now, size_t before) {
    if (now == before) return true;
    const size_t total = held_.fetch_add(now - before, std::memory_order_relaxed) + now - before;
    return now <= before || total <= limits_.unfinishedBytes;
  }

  // Reads up to `want` bytes of `file` at `at` on a disk thread into `into`,
  // then calls `done` there with the bytes read: 0 when the file could not
  // be read or ends before `at`.
  void ReadOffLoop(std::shared_ptr<const FileBody> file, off_t at, char* into, size_t want,
                   std::function<void(size_t)> done) {
    disk_->Post([file = std::move(file), at, into, want, done = std::move(done)] {
      size_t got = 0;
      while (got < want) {
        const ssize_t n = ::pread(file->fd, into + got, want - got, at + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      done(got);
    });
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

  // Where sessions register, and what closes them past their time-outs.
  ConnectionReaper<Session>& reaper() { return reaper_; }

 private:
  asio::io_context& nextLoop();
  void accept();
  void onReadable(error_code ec);
  void take(int fd);
  void endServing(base::Error error) EXCLUDES(mutex_);
  void removeSocketFile();
  void assertInAcceptorLoop() const {
    assert(loops_.front().get_executor().running_in_this_thread());
  }

  const int port_;
  const int family_;
  const HttpLimits limits_;
  const std::optional<SocketFile> file_;
  std::once_flag removed_;
  std::atomic<size_t> timedOut_{0};
  std::atomic<size_t> held_{0};
  const Router* router_ = nullptr;
  std::atomic<size_t> open_{0};
  std::chrono::milliseconds backoff_{0};

  base::Mutex mutex_;
  base::CondVar changed_;  // signalled when serving ends, and on each close while stopping
  // Sessions unregister as they go, so it lives as long as the last one.
  ConnectionReaper<Session> reaper_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> halted_{false};
  bool served_ GUARDED_BY(mutex_) = false;
  base::Error servedError_ GUARDED_BY(mutex_);

  // The acceptor and its timers live on the first loop; End ends them
  // before the loops go.
  std::optional<asio::basic_socket_acceptor<Protocol, Executor>> acceptor_;
  std::optional<Timer> retry_;
  size_t nextLoop_ = 0;  // only on the first loop
  // A thread each, every connection on one of them for its whole life; End
  // destroys them once what lives on them has gone.
  EventLoops loops_;
  // Ended before the loops: what it finishes is handed back to them.
  std::unique_ptr<base::WorkPool> disk_;
};

namespace {

// One front-server connection. Every step runs on the connection's event
// loop; at most one read or write is outstanding, so requests are answered
// in order.
class Session : public std::enable_shared_from_this<Session> {
 public:
  enum Phase { kIdle, kRequest, kAnswering, kSending, kClosing };

  // Keeps a share of `server`, so that a session that an answer still to
  // come keeps (after the server has gone) finds what it reports to.
  Session(std::shared_ptr<FcgiServer::State> server, FcgiServer::State::Socket socket)
      : server_(std::move(server)),
        socket_(std::in_place, std::move(socket)),
        loop_(socket_->get_executor()) {
    server_->Opened();
  }
  ~Session() {
    error_code ignored;
    if (socket_) socket_->close(ignored);
    server_->Hold(0, held_);
    server_->reaper().Unregister(registered_);
    server_->Closed();
  }

  void Start() {
    assertInLoopThread();
    registered_ = server_->reaper().Register(shared_from_this());
    awaitRequest();
  }

  FcgiServer::State::Executor executor() const { return loop_; }

  // Lets go of the socket and the timer, whose loop is going; only once no
  // loop runs.
  void Detach() {
    linger_.reset();
    socket_.reset();
  }

  void Close() { close(); }

  // Closes the connection if it waits for its next request. A connection
  // accepted but not yet read counts as in flight: its request has usually
  // been sent with it.
  void CloseIfIdle() {
    assertInLoopThread();
    if (served_ && phase() == kIdle && reader_.Empty()) close();
  }

  // Closes the connection if its front server is past its time-out.
  void CloseIfExpired() {
    assertInLoopThread();
    const int64_t deadline = deadline_.load();
    if (deadline == 0 || deadline > ticksNow()) return;
    server_->CountTimedOut();
    close();
  }

  Phase phase() const { return phase_.load(std::memory_order_relaxed); }
  int64_t Deadline() const { return deadline_.load(); }

 private:
  using Protocol = FcgiServer::State::Protocol;

  // The connection's members go unlocked because only its own loop's thread
  // touches them; a step that runs anywhere else is a race, caught here in
  // debug builds.
  void assertInLoopThread() const { assert(loop_.running_in_this_thread()); }

  // Marked before the stop is looked at (sequentially consistent), and the
  // stop marked before idle connections are looked for, so that one of the
  // two sees the other.
  void waitOnClient(Phase phase, int64_t deadline) {
    phase_.store(phase);
    deadline_.store(deadline);
  }

  void awaitRequest() {
    assertInLoopThread();
    if (!reader_.Empty()) {
      headerDeadline_ = ticksAfter(server_->limits().header);
      parse();
      return;
    }
    reader_.Release();
    holdNow();
    const HttpLimits& limits = server_->limits();
    waitOnClient(kIdle, ticksAfter(served_ ? limits.keepAlive : limits.header));
    if (served_ && server_->Stopping()) {
      close();
      return;
    }
    std::span<char> room = reader_.Room();
    socket_->async_read_some(asio::buffer(room.data(), room.size()),
                             [self = shared_from_this()](error_code ec, size_t n) {
                               if (ec || !self->socket_->is_open()) return;
                               self->headerDeadline_ = ticksAfter(self->server_->limits().header);
                               self->reader_.Commit(n);
                               self->parseHeld();
                             });
  }

  void readSome() {
    assertInLoopThread();
    // The params have a time for the whole of them, the body one per read.
    if (reader_.InBody()) {
      waitOnClient(kRequest, ticksAfter(server_->limits().body));
    } else {
      waitOnClient(kRequest, headerDeadline_);
    }
    std::span<char> room = reader_.Room();
    socket_->async_read_some(asio::buffer(room.data(), room.size()),
                             [self = shared_from_this()](error_code ec, size_t n) {
                               if (ec || !self->socket_->is_open()) return;
                               self->reader_.Commit(n);
                               self->parseHeld();
                             });
  }

  // Tells the server what the request under way holds now; false past the
  // budget of all unfinished requests.
  bool holdNow() {
    const size_t now = reader_.Held();
    const bool allowed = server_->Hold(now, held_);
    held_ = now;
    return allowed;
  }

  void parseHeld() {
    assertInLoopThread();
    // Past the budget there is no request to answer yet (the params may not
    // be in): the front server sees the connection close, as when it is
    // refused.
    if (!holdNow()) {
      close();
      return;
    }
    parse();
  }

  void parse() {
    assertInLoopThread();
    switch (reader_.Parse()) {
      case FcgiReader::Step::kNeedMore:
        if (reader_.Empty()) {
          awaitRequest();
        } else {
          readSome();
        }
        return;
      case FcgiReader::Step::kReply:
        out_ = reader_.TakeReply();
        after_ = After::kParse;
        startWrite();
        return;
      case FcgiReader::Step::kRequest:
        onRequest(reader_.TakeRequest());
        return;
      case FcgiReader::Step::kBroken:
        close();
        return;
    }
  }

  void onRequest(FcgiRequest parsed) {
    assertInLoopThread();
    if (server_->Halted()) {
      close();
      return;
    }
    holdNow();
    waitOnClient(kAnswering, 0);
    served_ = true;
    arrived_ = std::chrono::steady_clock::now();
    id_ = parsed.id;
    keep_ = parsed.keepConnection;
    head_ = parsed.head;
    aborted_ = false;
    if (parsed.refusal != 0) {
      Response response;
      response.status = parsed.refusal;
      response.SetHeader("Content-Type", "text/plain; charset=utf-8");
      response.body = parsed.text + "\n";
      send(std::move(response));
      return;
    }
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
    if (phase() == kAnswering) watchForHangUp();
  }

  // While the answer is awaited, a front server that hangs up (its client
  // went) or aborts the request is noticed, so that whatever waits for it
  // may give up. Other bytes are left for later.
  void watchForHangUp() {
    assertInLoopThread();
    if (!reader_.Empty()) return;
    watching_ = true;
    socket_->async_wait(Protocol::socket::wait_read, [self = shared_from_this()](error_code ec) {
      self->watching_ = false;
      if (ec || self->phase() != kAnswering || self->hungUp_) return;
      char head[8];
      const ssize_t n =
          ::recv(self->socket_->native_handle(), head, sizeof head, MSG_PEEK | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
      if (n == static_cast<ssize_t>(sizeof head) && head[1] == kFcgiAbortRequest &&
          static_cast<uint8_t>(head[2]) == (self->id_ >> 8) &&
          static_cast<uint8_t>(head[3]) == (self->id_ & 0xff)) {
        // The record itself is dropped by the reader later, its request
        // being over by then.
        self->aborted_ = true;
        self->gone_->store(true);
        return;
      }
      if (n > 0) return;
      self->hungUp_ = true;
      self->server_->router().Answered(self->request_, kClientClosed,
                                       std::chrono::steady_clock::now() - self->arrived_);
      self->gone_->store(true);
      self->close();
    });
  }

  void onAnswer(Response response, const base::Error& failure) {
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
      ReportAbandonedRequest("fcgi", request_.method, request_.path, failure);
      error_code ignored;
      socket_->shutdown(Protocol::socket::shutdown_both, ignored);
      close();
      return;
    }
    routed_ = true;
    send(std::move(response));
  }

  void send(Response response) {
    assertInLoopThread();
    status_ = ValidStatus(response.status);
    if (server_->Stopping()) keep_ = false;
    out_.clear();
    after_ = After::kAnswered;
    if (aborted_) {
      // The front server asked for no answer but the end of the request.
      AppendFcgiEndRequest(id_, 0, kFcgiRequestComplete, &out_);
      startWrite();
      return;
    }
    appendStdout(id_, responseHead(response), &out_);
    if (StatusAllowsBody(status_) && !head_) {
      if (response.file) {
        file_ = std::move(response.file);
        fileSent_ = 0;
        after_ = After::kFile;
        startWrite();
        return;
      }
      appendStdout(id_, response.body, &out_);
    }
    appendEnd();
    startWrite();
  }

  void appendEnd() {
    AppendFcgiHeader(kFcgiStdout, id_, 0, &out_);
    AppendFcgiEndRequest(id_, 0, kFcgiRequestComplete, &out_);
  }

  // Writes out_ a piece at a time, so that the send time-out runs from the
  // last piece the front server took, then goes on as after_ says.
  void startWrite() {
    assertInLoopThread();
    phase_.store(kSending, std::memory_order_relaxed);
    outSent_ = 0;
    writeSome();
  }

  void writeSome() {
    deadline_.store(ticksAfter(server_->limits().send), std::memory_order_relaxed);
    socket_->async_write_some(asio::buffer(out_) + outSent_,
                              [self = shared_from_this()](error_code ec, size_t n) {
                                self->outSent_ += n;
                                if (ec) {
                                  self->onWritten(ec);
                                  return;
                                }
                                if (self->outSent_ < self->out_.size()) {
                                  self->writeSome();
                                  return;
                                }
                                self->written();
                              });
  }

  void written() {
    assertInLoopThread();
    switch (after_) {
      case After::kParse:
        out_.clear();
        if (reader_.Empty()) {
          awaitRequest();
        } else {
          // Amid a request its params' clock still runs: these answers were
          // owed amid them. Between requests what is held is the start of
          // the next record, an exchange with a time of its own.
          if (!reader_.InRequest()) headerDeadline_ = ticksAfter(server_->limits().header);
          parse();
        }
        return;
      case After::kFile:
        nextPiece();
        return;
      case After::kAnswered:
        onWritten({});
        return;
    }
  }

  // The next record of the file body, from the page cache when it holds the
  // piece (read without waiting), else from a disk thread, so that the loop
  // never waits for the disk.
  void nextPiece() {
    assertInLoopThread();
    if (fileSent_ >= file_->length) {
      out_.clear();
      appendEnd();
      after_ = After::kAnswered;
      startWrite();
      return;
    }
    const auto want =
        static_cast<size_t>(std::min<uint64_t>(file_->length - fileSent_, kRecordContent));
    out_.resize(8 + want);
    const auto at = static_cast<off_t>(file_->offset + fileSent_);
    iovec into{out_.data() + 8, want};
    ssize_t n;
    do n = ::preadv2(file_->fd, &into, 1, at, RWF_NOWAIT);
    while (n < 0 && errno == EINTR);
    if (n > 0) {
      sendPiece(static_cast<size_t>(n));
      return;
    }
    if (n == 0) {
      // The file shrank under us: the body cannot be whole.
      onWritten(asio::error::eof);
      return;
    }
    // Not in the page cache (or no way to tell): the disk is not the front
    // server, so no send time-out runs meanwhile.
    deadline_.store(0, std::memory_order_relaxed);
    server_->ReadOffLoop(file_, at, out_.data() + 8, want, [self = shared_from_this()](size_t got) {
      self->server_->RunOnLoop(self->loop_, [self, got] {
        if (!self->socket_->is_open() || !self->file_) return;
        if (got == 0) {
          self->onWritten(asio::error::eof);
          return;
        }
        self->sendPiece(got);
      });
    });
  }

  void sendPiece(size_t got) {
    out_.resize(8 + got);
    std::string header;
    AppendFcgiHeader(kFcgiStdout, id_, got, &header);
    std::memcpy(out_.data(), header.data(), 8);
    fileSent_ += got;
    after_ = After::kFile;
    startWrite();
  }

  void onWritten(error_code ec) {
    assertInLoopThread();
    deadline_.store(0, std::memory_order_relaxed);
    if (routed_) {
      routed_ = false;
      server_->router().Answered(request_, status_, std::chrono::steady_clock::now() - arrived_);
    }
    file_.reset();
    out_.clear();
    if (out_.capacity() > 4096) std::string().swap(out_);
    request_ = Request();
    if (ec) {
      close();
      return;
    }
    if (!keep_) {
      lingerAndClose();
      return;
    }
    awaitRequest();
  }

  // Closes our side and drops what the front server still sends for a
  // while, so that the answer is read before the connection goes.
  void lingerAndClose() {
    assertInLoopThread();
    phase_.store(kClosing, std::memory_order_relaxed);
    error_code ignored;
    socket_->shutdown(Protocol::socket::shutdown_send, ignored);
    discard_.resize(4096);
    linger_.emplace(loop_);
    linger_->expires_after(kLinger);
    linger_->async_wait([self = shared_from_this()](error_code ec) {
      if (!ec) self->close();
    });
    drain();
  }

  void drain() {
    socket_->async_read_some(asio::buffer(discard_),
                             [self = shared_from_this()](error_code ec, size_t) {
                               if (ec) {
                                 self->close();
                                 return;
                               }
                               self->drain();
                             });
  }

  void close() {
    assertInLoopThread();
    deadline_.store(0, std::memory_order_relaxed);
    if (linger_) linger_->cancel();
    error_code ignored;
    socket_->close(ignored);
  }

  enum class After { kParse, kFile, kAnswered };

  const std::shared_ptr<FcgiServer::State> server_;
  // Gone (Detach) only once no loop runs.
  std::optional<FcgiServer::State::Socket> socket_;
  const FcgiServer::State::Executor loop_;
  FcgiReader reader_;
  std::optional<asio::steady_timer> linger_;
  std::vector<char> discard_;

  std::atomic<Phase> phase_{kIdle};  // written on the loop only
  bool served_ = false;              // a request has been read: the next waits keep-alive's time
  int64_t headerDeadline_ = 0;

  // The request being answered.
  Request request_;
  uint16_t id_ = 0;
  std::chrono::steady_clock::time_point arrived_;
  bool keep_ = false;
  bool head_ = false;
  bool routed_ = false;
  bool aborted_ = false;
  int status_ = 0;
  std::string out_;  // records on their way out
  size_t outSent_ = 0;
  After after_ = After::kAnswered;
  std::shared_ptr<const FileBody> file_;
  uint64_t fileSent_ = 0;

  std::shared_ptr<std::atomic<bool>> gone_;
  bool watching_ = false;
  bool hungUp_ = false;
  size_t held_ = 0;

  ConnectionReaper<Session>::Registry::iterator registered_;
  // Written on the loop, read by the sweep from another thread, which only
  // ever posts a close back to the loop.
  std::atomic<int64_t> deadline_{0};
};

}  // namespace

base::Error FcgiServer::State::Serve(const Router& router) {
  router_ = &router;
  {
    base::MutexLock lock(&mutex_);
    if (served_) return servedError_;
  }
  loops_.Start();
  asio::post(acceptor_->get_executor(), [this] {
    accept();
    reaper_.StartSweeping(loops_.front().get_executor());
  });
  base::MutexLock lock(&mutex_);
  while (!served_) changed_.Wait(&mutex_);
  return servedError_;
}

asio::io_context& FcgiServer::State::nextLoop() {
  assertInAcceptorLoop();
  return loops_.loop(nextLoop_++ % loops_.size());
}

void FcgiServer::State::accept() {
  assertInAcceptorLoop();
  acceptor_->async_wait(asio::socket_base::wait_read, [this](error_code ec) { onReadable(ec); });
}

void FcgiServer::State::onReadable(error_code ec) {
  assertInAcceptorLoop();
  if (ec || !acceptor_->is_open()) {
    endServing(base::Error::New(base::Error::Kind::kCancelled, "accept: listener shut down"));
    return;
  }
  for (size_t i = 0; i < kAcceptBatch; ++i) {
    const int fd = ::accept4(acceptor_->native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      backoff_ = std::chrono::milliseconds(0);
      take(fd);
      continue;
    }
    const int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK) break;
    if (error == EINTR || error == ECONNABORTED || error == EPROTO) continue;
    if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
      // Out of descriptors or memory: wait for connections to finish
      // instead of spinning or giving up the whole server.
      backoff_ = std::min(std::chrono::milliseconds(1000),
                          std::max(std::chrono::milliseconds(5), backoff_ * 2));
      retry_->expires_after(backoff_);
      retry_->async_wait([this](error_code waited) {
        if (waited || !acceptor_->is_open()) {
          endServing(base::Error::New(base::Error::Kind::kCancelled, "accept: listener shut down"));
          return;
        }
        accept();
      });
      return;
    }
    endServing(base::Error::New(base::Error::Kind::kIOError,
                                std::string("accept: ") + std::strerror(error)));
    return;
  }
  accept();
}

void FcgiServer::State::take(int fd) {
  if (family_ != AF_UNIX) {
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  const Executor loop = nextLoop().get_executor();
  // The session is made on its own loop, whose thread also frees it.
  asio::post(loop, [this, loop, fd] {
    error_code ec;
    Socket socket(loop);
    socket.assign(Protocol(family_, SOCK_STREAM), fd, ec);
    if (ec) {
      ::close(fd);
      return;
    }
    std::make_shared<Session>(shared_from_this(), std::move(socket))->Start();
  });
}

void FcgiServer::State::endServing(base::Error error) {
  base::MutexLock lock(&mutex_);
  if (served_) return;
  served_ = true;
  servedError_ = std::move(error);
  changed_.SignalAll();
}

void FcgiServer::State::removeSocketFile() {
  if (!file_) return;
  std::call_once(removed_, [this] {
    struct stat info {};
    if (::lstat(file_->path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode) &&
        info.st_dev == file_->device && info.st_ino == file_->inode) {
      ::unlink(file_->path.c_str());
    }
  });
}

void FcgiServer::State::Shutdown() {
  asio::post(acceptor_->get_executor(), [this] {
    // The front server counts a connection waiting in the backlog as made,
    // and may have sent its request on it: it is taken and served rather
    // than reset by the close.
    if (acceptor_->is_open()) {
      for (int fd;
           (fd = ::accept4(acceptor_->native_handle(), nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
        take(fd);
      }
    }
    error_code ignored;
    acceptor_->close(ignored);
    retry_->cancel();
  });
  // Serve may not have started accepting yet.
  if (loops_.Started()) return;
  base::MutexLock lock(&mutex_);
  served_ = true;
  servedError_ = base::Error::New(base::Error::Kind::kCancelled, "accept: listener shut down");
  changed_.SignalAll();
}

void FcgiServer::State::Stop(std::chrono::milliseconds grace) {
  const auto deadline = std::chrono::steady_clock::now() + grace;
  Shutdown();
  removeSocketFile();
  stopping_.store(true);
  for (auto& session : reaper_.All()) {
    asio::post(session->executor(), [session] { session->CloseIfIdle(); });
  }
  base::MutexLock lock(&mutex_);
  while (open() != 0 && changed_.WaitUntil(&mutex_, deadline)) {
  }
}

void FcgiServer::State::Halt() {
  halted_.store(true);
  if (!loops_.Started()) return;
  for (auto& session : reaper_.All())
    asio::post(session->executor(), [session] { session->Close(); });
  // Once each loop has run what was posted after the closes, no step that
  // could still reach the route table is left.
  loops_.Pass();
}

void FcgiServer::State::End() {
  loops_.End([this] {
    // What the disk threads finish now is dropped on its way back.
    disk_.reset();
    reaper_.EndSweeping();
    retry_.reset();
    acceptor_.reset();
    // Sessions kept by answers still to come outlive the loops; they let go
    // of what belongs to a loop first. The rest go with their loop's
    // handlers.
    for (const std::shared_ptr<Session>& session : reaper_.All()) session->Detach();
  });
  removeSocketFile();
}

FcgiServer::FcgiServer(std::shared_ptr<State> state) : state_(std::move(state)) {}

FcgiServer::~FcgiServer() { state_->End(); }

base::Error FcgiServer::Listen(const std::string& server, std::unique_ptr<FcgiServer>* out,
                               size_t threads, const HttpLimits& limits) {
  out->reset();
  std::unique_ptr<Listener> listener;
  std::optional<State::SocketFile> file;
  int family = AF_INET;
  if (server.starts_with("unix://")) {
    const std::string path = server.substr(7);
    if (base::Error error = clearSocketPath(path)) return error;
    // The front server may run as another user. The mode is set before the
    // socket takes connections, so that none meets the narrower one.
    State::SocketFile made{path};
    const auto openUp = [&made] {
      openSocketFile(made.path);
      struct stat info {};
      if (::lstat(made.path.c_str(), &info) == 0) {
        made.device = info.st_dev;
        made.inode = info.st_ino;
      }
    };
    if (base::Error error = Listener::ListenUnix(path, &listener, openUp)) return error;
    file = made;
    family = AF_UNIX;
  } else if (server.starts_with("tcp://")) {
    if (base::Error error = Listener::ListenTCP(server.substr(6), &listener)) return error;
  } else {
    return base::Error::New(base::Error::Kind::kInvalidArgument, "unknown server bind address");
  }
  const int port = listener->port();
  const int fd = listener->Release();
  if (family != AF_UNIX) {
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0) {
      family = local.ss_family;
    }
  }
  out->reset(
      new FcgiServer(std::make_shared<State>(fd, family, port, std::move(file), threads, limits)));
  return {};
}

int FcgiServer::port() const { return state_->port(); }

base::Error FcgiServer::Serve(const Router& router) { return state_->Serve(router); }

void FcgiServer::Shutdown() { state_->Shutdown(); }

void FcgiServer::Stop(std::chrono::milliseconds grace) { state_->Stop(grace); }

void FcgiServer::Halt() { state_->Halt(); }

size_t FcgiServer::OpenConnections() const { return state_->open(); }

size_t FcgiServer::TimedOut() const { return state_->timedOut(); }

}  // namespace kelo::net
