/*
 * Accepts loopback connections and lets a test's handler write each answer. The acceptor thread
 * starts one worker per connection; serve reads the request head, records it, runs the handler
 * with a Reply on the socket and closes it. The mutex guards the stop flag, the workers and the
 * recorded requests. Blocking steps wait in short slices or on the condition variable, so the
 * destructor can end them, provided that the handler itself returns.
 */
#include "tests/support/scripted_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <stdexcept>

namespace testing_support {
namespace {

constexpr size_t kMaxHead = 64 * 1024;

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t\r");
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

}  // namespace

bool ScriptedServer::Reply::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    pollfd p{fd_, POLLOUT, 0};
    // Short polls, so that a peer that stops reading cannot hold the server
    // past its end.
    if (poll(&p, 1, 100) <= 0) {
      if (server_->waitStop(std::chrono::milliseconds(0))) return false;
      continue;
    }
    // Writable may mean room for only some of the bytes; MSG_DONTWAIT keeps send from blocking for
    // the rest, where a stop would go unseen.
    ssize_t sent = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
  return true;
}

bool ScriptedServer::Reply::Pause(std::chrono::milliseconds time) {
  return !server_->waitStop(time);
}

void ScriptedServer::Reply::Stall() {
  while (!server_->waitStop(std::chrono::milliseconds(1000))) {
  }
}

void ScriptedServer::Reply::Reset() {
  // Lingering for zero seconds makes close send a reset and drop unsent data. It takes effect when
  // serve closes the socket, after the handler returns.
  linger l{1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

ScriptedServer::ScriptedServer(Handler handler) : handler_(std::move(handler)) {
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The address has port 0, so the kernel picks a free one and getsockname reads it back.
  if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listenFd_, 64) != 0 ||
      getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (listenFd_ >= 0) close(listenFd_);
    throw std::runtime_error("scripted server: cannot listen on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

ScriptedServer::~ScriptedServer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  stopped_.notify_all();
  // The acceptor is joined first, so that no worker can be added after the list is taken.
  acceptor_.join();
  close(listenFd_);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    // Workers lock mu_ themselves, in waitStop for example, so joining them while holding it would
    // deadlock.
    workers.swap(workers_);
  }
  for (std::thread& t : workers) t.join();
}

std::string ScriptedServer::BaseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<ScriptedRequest> ScriptedServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::string ScriptedServer::Response(int status, std::string_view body, std::string_view headers) {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n" +
         std::string(headers) + "\r\n" + std::string(body);
}

bool ScriptedServer::waitStop(std::chrono::milliseconds time) {
  std::unique_lock lock(mu_);
  // A time of zero just reads the flag, which is how the polling loops use it.
  return stopped_.wait_for(lock, time, [&] { return stopping_; });
}

void ScriptedServer::acceptLoop() {
  while (!waitStop(std::chrono::milliseconds(0))) {
    pollfd p{listenFd_, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void ScriptedServer::serve(int fd) {
  std::string head;
  char buf[4096];
  // The cap bounds a head that never ends. Whatever follows the head is not parsed, so a request
  // body never reaches the handler.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < kMaxHead) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) {
      if (waitStop(std::chrono::milliseconds(0))) break;
      continue;
    }
    ssize_t got = recv(fd, buf, sizeof buf, 0);
    if (got <= 0) break;
    head.append(buf, static_cast<size_t>(got));
  }
  size_t end = head.find("\r\n\r\n");
  if (end != std::string::npos) {
    ScriptedRequest request;
    request.arrived = std::chrono::steady_clock::now();
    size_t lineEnd = head.find("\r\n");
    std::string line = head.substr(0, lineEnd);
    size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    // For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, giving the six characters "/a?b=1".
    if (sp1 != std::string::npos && sp2 > sp1) request.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    // The last header's line end is found at `end` itself, so pos becomes end + 2 and the loop
    // stops.
    for (size_t pos = lineEnd + 2; pos < end;) {
      size_t next = head.find("\r\n", pos);
      std::string header = head.substr(pos, next - pos);
      if (size_t colon = header.find(':'); colon != std::string::npos) {
        request.headers[lower(header.substr(0, colon))] = trim(header.substr(colon + 1));
      }
      pos = next + 2;
    }
    {
      std::lock_guard lock(mu_);
      requests_.push_back(request);
    }
    int now = ++active_;
    // A failed exchange reloads `most`, so the loop ends once this count is stored or another
    // thread has stored one at least as high.
    for (int most = mostAtOnce_.load();
         now > most && !mostAtOnce_.compare_exchange_weak(most, now);) {
    }
    Reply reply(this, fd);
    handler_(request, reply);
    --active_;
  }
  close(fd);
}

}  // namespace testing_support
