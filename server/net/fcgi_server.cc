#include "server/net/fcgi_server.h"

#include <fcgiapp.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <iterator>
#include <memory>
#include <set>
#include <thread>

#include "base/ascii.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "server/net/abandoned_request.h"
#include "server/net/response_headers.h"
#include "server/net/url_path.h"

namespace kelo::net {
namespace {

constexpr size_t kMaxBodyBytes = 1 << 20;
// Connections served at once, each on a thread of its own.
constexpr size_t kMaxConnections = 1024;

const char* param(const FCGX_Request& request, const char* name) {
  const char* value = FCGX_GetParam(name, request.envp);
  return value == nullptr ? "" : value;
}

// "HTTP_USER_AGENT" → "User-Agent".
std::string headerName(std::string_view param) {
  std::string name;
  bool upper = true;
  for (char c : param) {
    if (c == '_') {
      name += '-';
      upper = true;
      continue;
    }
    if (!upper) c = base::AsciiLower(c);
    name += c;
    upper = false;
  }
  return name;
}

void discardInput(FCGX_Stream* in) {
  char scratch[16 * 1024];
  while (FCGX_GetStr(scratch, sizeof scratch, in) > 0) {
  }
}

// Reads the request body; false when it is longer than kMaxBodyBytes (the
// rest is then discarded, so the connection stays in step).
bool readBody(FCGX_Request& fcgi, std::string* body) {
  std::string_view lengthText = param(fcgi, "CONTENT_LENGTH");
  size_t declared = 0;
  auto [end, ec] =
      std::from_chars(lengthText.data(), lengthText.data() + lengthText.size(), declared);
  bool hasLength =
      ec == std::errc() && end == lengthText.data() + lengthText.size() && !lengthText.empty();
  if (hasLength && declared > kMaxBodyBytes) {
    discardInput(fcgi.in);
    return false;
  }
  size_t limit = hasLength ? declared : kMaxBodyBytes + 1;
  char scratch[16 * 1024];
  while (body->size() < limit) {
    int want = static_cast<int>(std::min(sizeof scratch, limit - body->size()));
    int n = FCGX_GetStr(scratch, want, fcgi.in);
    if (n <= 0) break;
    body->append(scratch, static_cast<size_t>(n));
  }
  discardInput(fcgi.in);
  return body->size() <= kMaxBodyBytes;
}

// Builds the request from the FastCGI parameters, as a front server passes
// them. False when the URI has a bad escape.
bool buildRequest(FCGX_Request& fcgi, Request* request) {
  request->method = param(fcgi, "REQUEST_METHOD");
  std::string_view uri = param(fcgi, "REQUEST_URI");
  if (!uri.empty()) {
    // The original request-target, still encoded.
    size_t mark = uri.find('?');
    std::optional<std::string> path = UnescapePath(uri.substr(0, mark));
    if (!path) return false;
    request->path = std::move(*path);
    request->pathEncoded = uri.substr(0, mark).find('%') != std::string_view::npos;
    if (mark != std::string_view::npos) request->rawQuery = std::string(uri.substr(mark + 1));
  } else {
    // Without it the front server's decoded path has to do.
    request->path = param(fcgi, "DOCUMENT_URI");
    if (request->path.empty()) {
      request->path = std::string(param(fcgi, "SCRIPT_NAME")) + param(fcgi, "PATH_INFO");
    }
    request->rawQuery = param(fcgi, "QUERY_STRING");
  }
  // nginx's fastcgi_params pass both; either one saying TLS is enough.
  std::string_view https = param(fcgi, "HTTPS");
  if (std::string_view(param(fcgi, "REQUEST_SCHEME")) == "https" ||
      (!https.empty() && https != "off")) {
    request->scheme = "https";
  }
  if (const char* type = param(fcgi, "CONTENT_TYPE"); *type != '\0') {
    request->headers.emplace_back("Content-Type", type);
  }
  if (const char* length = param(fcgi, "CONTENT_LENGTH"); *length != '\0') {
    request->headers.emplace_back("Content-Length", length);
  }
  // A front server joins a client's repeated fields into one parameter, so
  // a repeated parameter is its configuration's: the later one counts, as an
  // operator's fastcgi_param after `include fastcgi_params` means it to.
  const size_t fromParams = request->headers.size();
  for (char** entry = fcgi.envp; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view pair = *entry;
    size_t equals = pair.find('=');
    if (equals == std::string_view::npos || !pair.starts_with("HTTP_")) continue;
    std::string name = headerName(pair.substr(5, equals - 5));
    std::string value(pair.substr(equals + 1));
    auto same = std::find_if(request->headers.begin() + static_cast<ptrdiff_t>(fromParams),
                             request->headers.end(),
                             [&name](const auto& field) { return field.first == name; });
    if (same != request->headers.end()) {
      same->second = std::move(value);
    } else {
      request->headers.emplace_back(std::move(name), std::move(value));
    }
  }
  return true;
}

void putString(FCGX_Stream* out, std::string_view text) {
  if (!text.empty()) FCGX_PutStr(text.data(), static_cast<int>(text.size()), out);
}

void writeResponse(FCGX_Stream* out, const Response& response, bool head) {
  const int status = ValidStatus(response.status);
  std::string header = "Status: " + std::to_string(status) + " " + ReasonPhrase(status) + "\r\n";
  for (const auto& [name, value] : response.headers) {
    if (!ValidHeaderName(name)) continue;
    // The length is ours to state, from the body actually sent.
    if (base::EqualsFoldAscii(name, "Content-Length")) continue;
    header += name + ": " + SanitizeHeaderValue(value) + "\r\n";
  }
  const bool withBody = StatusAllowsBody(status);
  const uint64_t length = response.file ? response.file->length : response.body.size();
  if (withBody) header += "Content-Length: " + std::to_string(length) + "\r\n";
  header += "\r\n";
  putString(out, header);
  if (!withBody || head) return;
  if (!response.file) {
    putString(out, response.body);
    return;
  }
  // A piece at a time: this thread is the connection's own, so it may wait
  // on the disk, but the file need not fit in memory.
  std::string piece(64 * 1024, '\0');
  uint64_t at = response.file->offset;
  for (uint64_t left = length; left > 0;) {
    const ssize_t n = ::pread(response.file->fd, piece.data(),
                              std::min<uint64_t>(left, piece.size()), static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    // A file cut short under us: the body ends early, shorter than its
    // stated length, which the front server reports.
    if (n <= 0) return;
    putString(out, std::string_view(piece.data(), static_cast<size_t>(n)));
    at += static_cast<uint64_t>(n);
    left -= static_cast<uint64_t>(n);
  }
}

void simpleAnswer(FCGX_Stream* out, int status, std::string_view text) {
  Response response;
  response.status = status;
  response.SetHeader("Content-Type", "text/plain; charset=utf-8");
  response.body = std::string(text) + "\n";
  writeResponse(out, response, false);
}

// Ends our side of `fd` and waits briefly for the peer to close, so that
// anything it still sends doesn't turn our close into a reset that could
// discard the answer on its side.
void closeGracefully(int fd) {
  if (::shutdown(fd, SHUT_WR) == 0) {
    char scratch[4096];
    pollfd waiting{fd, POLLIN, 0};
    while (::poll(&waiting, 1, 2000) > 0 && ::read(fd, scratch, sizeof scratch) > 0) {
    }
  }
  ::close(fd);
}

// Lets every user connect to the socket file at `path`, which this process
// has just bound: only a socket is changed, and a link is never followed.
void openSocketFile(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) return;
  (void)::fchmodat(AT_FDCWD, path.c_str(), 0666, AT_SYMLINK_NOFOLLOW);
}

}  // namespace

// Thread-safety: all members may be used from any thread.
struct FcgiServer::Connections {
  std::atomic<size_t> open{0};
  base::Mutex mutex;
  bool stopping GUARDED_BY(mutex) = false;
  bool halted GUARDED_BY(mutex) = false;
  std::set<int> idle GUARDED_BY(mutex);  // control descriptors
  std::set<int> all GUARDED_BY(mutex);   // control descriptors

  // A connection thread begins; its connection is shut at once when the
  // server has halted.
  void Begin(int control) EXCLUDES(mutex) {
    if (control < 0) return;
    base::MutexLock lock(&mutex);
    if (halted) ::shutdown(control, SHUT_RDWR);
    all.insert(control);
  }

  // The connection thread ends and closes `control`.
  void End(int control) EXCLUDES(mutex) {
    if (control < 0) return;
    {
      base::MutexLock lock(&mutex);
      all.erase(control);
    }
    ::close(control);
  }

  // A connection thread about to wait for its next request: false when the
  // server is stopping and the connection should close instead. `control`
  // (a duplicate of the connection's descriptor, so that it stays valid
  // whatever libfcgi closes) is then shut for reading by Stop.
  bool WaitForNext(int control) EXCLUDES(mutex) {
    base::MutexLock lock(&mutex);
    if (stopping) return false;
    if (control >= 0) idle.insert(control);
    return true;
  }

  // The connection thread got its next request, or the connection ended.
  void LeaveIdle(int control) EXCLUDES(mutex) {
    base::MutexLock lock(&mutex);
    idle.erase(control);
  }
};

namespace {

void serveConnection(int fd, const Router& router, FcgiServer::Connections& connections) {
  // libfcgi writes with write(): a front server that has gone must give
  // EPIPE on this thread, not a SIGPIPE that ends the process.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

  // We accept connections ourselves and hand each one to its own request
  // record, so that a kept connection is served by the thread that owns it.
  // libfcgi reads the next request from ipcFd while it is open, and only
  // tries the listening socket (none here: -1) once the connection has
  // closed, which then ends this loop. keepConnection stops the first
  // FCGX_Accept_r from closing the socket it has not used yet; detached makes
  // libfcgi close sockets plainly (its own lingering close uses select(),
  // which cannot take descriptors past FD_SETSIZE).
  FCGX_Request fcgi;
  FCGX_InitRequest(&fcgi, -1, 0);
  fcgi.ipcFd = fd;
  fcgi.keepConnection = 1;
  fcgi.detached = 1;
  const int control = ::dup(fd);
  connections.Begin(control);
  bool first = true;
  for (;;) {
    // The first request has usually been sent with the connection; only a
    // wait between requests is idle and may be cut short by Stop.
    if (!first && !connections.WaitForNext(control)) {
      closeGracefully(fcgi.ipcFd);
      fcgi.ipcFd = -1;
      break;
    }
    const bool accepted = FCGX_Accept_r(&fcgi) >= 0;
    if (!first) connections.LeaveIdle(control);
    first = false;
    if (!accepted) break;
    const auto arrived = std::chrono::steady_clock::now();
    const bool head = std::string_view(param(fcgi, "REQUEST_METHOD")) == "HEAD";
    Request request;
    if (!buildRequest(fcgi, &request)) {
      discardInput(fcgi.in);
      simpleAnswer(fcgi.out, 400, "400 Bad Request: invalid URL escape");
    } else if (!readBody(fcgi, &request.body)) {
      simpleAnswer(fcgi.out, 413, "413 Request Entity Too Large");
    } else {
      Response response;
      try {
        router.Serve(response, request);
      } catch (...) {
        ReportAbandonedRequest("fcgi", request.method, request.path, std::current_exception());
        // Nothing of the answer may reach the front server: cut the
        // connection before libfcgi flushes or ends the request.
        ::shutdown(fcgi.ipcFd, SHUT_RDWR);
        fcgi.keepConnection = 0;
        FCGX_Finish_r(&fcgi);
        break;
      }
      writeResponse(fcgi.out, response, head);
      router.Answered(request, response.status, std::chrono::steady_clock::now() - arrived);
    }
    const bool closeAfter = !fcgi.keepConnection;
    fcgi.keepConnection = 1;
    FCGX_Finish_r(&fcgi);
    if (fcgi.ipcFd < 0) break;  // libfcgi closed it after a write error
    if (closeAfter) {
      closeGracefully(fcgi.ipcFd);
      fcgi.ipcFd = -1;
      break;
    }
  }
  FCGX_Free(&fcgi, 1);
  connections.End(control);
}

}  // namespace

FcgiServer::FcgiServer(std::unique_ptr<Listener> listener, ThreadStarter startThread)
    : listener_(std::move(listener)),
      startThread_(std::move(startThread)),
      connections_(std::make_shared<Connections>()) {}

size_t FcgiServer::OpenConnections() const {
  return connections_->open.load(std::memory_order_relaxed);
}

base::Error FcgiServer::Listen(const std::string& server, std::unique_ptr<FcgiServer>* out,
                               ThreadStarter startThread) {
  out->reset();
  std::unique_ptr<Listener> listener;
  base::Error error;
  if (server.starts_with("unix://")) {
    std::string path = server.substr(7);
    ::unlink(path.c_str());
    // The front server may run as another user. The mode is set before the
    // socket takes connections, so that none meets the narrower one, and
    // only once the bind has made the file: whatever else is at the path
    // (a directory, a link to the archive) keeps its mode.
    const auto openUp = [&path] { openSocketFile(path); };
    error = Listener::ListenUnix(path, &listener, openUp);
  } else if (server.starts_with("tcp://")) {
    error = Listener::ListenTCP(server.substr(6), &listener);
  } else {
    return base::Error::New(base::Error::Kind::kInvalidArgument, "unknown server bind address");
  }
  if (error) return error;
  out->reset(new FcgiServer(std::move(listener), std::move(startThread)));
  return {};
}

base::Error FcgiServer::Serve(const Router& router) {
  static std::once_flag initialised;
  std::call_once(initialised, [] {
    // FCGX_Init installs handlers for SIGTERM, SIGUSR1 and SIGPIPE that only
    // set a flag, so a termination request would no longer end the process.
    // Put back what the process had: our threads block SIGPIPE themselves.
    constexpr int kSignals[] = {SIGTERM, SIGUSR1, SIGPIPE};
    struct sigaction saved[std::size(kSignals)];
    for (size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], nullptr, &saved[i]);
    FCGX_Init();
    for (size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &saved[i], nullptr);
  });
  return listener_->AcceptLoop([this, &router](int fd) {
    // A thread per connection: past the bound, the front server is told at
    // once, by the close, rather than the process running out of threads.
    if (connections_->open.fetch_add(1, std::memory_order_relaxed) >= kMaxConnections) {
      ::close(fd);
      connections_->open.fetch_sub(1, std::memory_order_relaxed);
      return;
    }
    const bool running = RunDetached(
        fd,
        [connections = connections_, fd, &router] {
          serveConnection(fd, router, *connections);
          connections->open.fetch_sub(1, std::memory_order_relaxed);
        },
        startThread_);
    if (!running) connections_->open.fetch_sub(1, std::memory_order_relaxed);
  });
}

void FcgiServer::Stop(std::chrono::milliseconds grace) {
  const auto deadline = std::chrono::steady_clock::now() + grace;
  Shutdown();
  {
    base::MutexLock lock(&connections_->mutex);
    connections_->stopping = true;
    // A thread blocked reading its next request reads the end of the stream
    // and closes the connection; what the front server has sent already is
    // still read first.
    for (int control : connections_->idle) ::shutdown(control, SHUT_RD);
  }
  while (OpenConnections() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void FcgiServer::Halt() {
  base::MutexLock lock(&connections_->mutex);
  connections_->halted = true;
  for (int control : connections_->all) ::shutdown(control, SHUT_RDWR);
}

base::Error listenAndServe(const std::string& server, const Router& router) {
  std::unique_ptr<FcgiServer> listener;
  if (base::Error error = FcgiServer::Listen(server, &listener)) return error;
  return listener->Serve(router);
}

}  // namespace kelo::net
