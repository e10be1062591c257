#include "server/net/http_server.h"

// Boost 1.74's Asio uses std::exchange without including <utility>, which
// g++ 12 in C++20 mode no longer pulls in by itself.
#include <chrono>
#include <thread>
#include <utility>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <ctime>

#include "server/net/abandoned_request.h"
#include "server/net/http_date.h"
#include "server/net/response_headers.h"
#include "server/net/url_path.h"

namespace kelo::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr std::uint64_t kMaxBodyBytes = 1 << 20;
constexpr std::uint32_t kMaxHeaderBytes = 1 << 20;

// Every socket only ever does blocking calls, which Asio allows on sockets of
// one context from many threads at once; nothing calls run().
asio::io_context& blockingContext() {
  static asio::io_context* context = new asio::io_context;
  return *context;
}

std::string_view view(beast::string_view text) { return {text.data(), text.size()}; }

bool startsWithFold(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         beast::iequals(beast::string_view(text.data(), prefix.size()),
                        beast::string_view(prefix.data(), prefix.size()));
}

void sendError(tcp::socket& socket, http::status status, std::string_view text) {
  http::response<http::string_body> response{status, 11};
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.set(http::field::connection, "close");
  response.body() = std::string(text) + "\n";
  response.prepare_payload();
  beast::error_code ignored;
  http::write(socket, response, ignored);
}

// Answers a request that could not be read, where an answer helps the client.
void answerReadError(tcp::socket& socket, const beast::error_code& ec) {
  if (ec == http::error::body_limit) {
    sendError(socket, http::status::payload_too_large, "413 Request Entity Too Large");
  } else if (ec == http::error::header_limit) {
    sendError(socket, http::status::request_header_fields_too_large,
              "431 Request Header Fields Too Large");
  } else if (ec.category() == beast::http::make_error_code(http::error::bad_target).category() &&
             ec != http::error::end_of_stream && ec != http::error::partial_message) {
    sendError(socket, http::status::bad_request, "400 Bad Request");
  }
}

// The request-target split into path and query. An absolute-form target
// ("http://host/p?q") keeps only its path and query.
void splitTarget(std::string_view target, std::string_view* path, std::string_view* query) {
  if (startsWithFold(target, "http://") || startsWithFold(target, "https://")) {
    size_t slash = target.find('/', target.find("//") + 2);
    size_t mark = target.find('?', target.find("//") + 2);
    size_t start = std::min(slash, mark);
    target = start == std::string_view::npos ? std::string_view("/") : target.substr(start);
  }
  size_t mark = target.find('?');
  *path = target.substr(0, mark);
  *query = mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1);
  if (path->empty() && mark != std::string_view::npos) *path = "/";
}

// Sends `response`; returns false when the client can't be written to.
bool writeResponse(tcp::socket& socket, Response& response, unsigned version, bool keepAlive,
                   bool head) {
  http::response<http::string_body> out;
  out.version(version);
  const int status = ValidStatus(response.status);
  out.result(static_cast<unsigned>(status));
  for (auto& [name, value] : response.headers) {
    if (ValidHeaderName(name)) {
      out.insert(beast::string_view(name.data(), name.size()), SanitizeHeaderValue(value));
    }
  }
  if (out.find(http::field::date) == out.end()) {
    out.set(http::field::date, FormatHttpDate(std::time(nullptr)));
  }
  if (StatusAllowsBody(status)) {
    out.set(http::field::content_length, std::to_string(response.body.size()));
    if (!head) out.body() = std::move(response.body);
  } else {
    out.erase(http::field::content_length);
  }
  out.keep_alive(keepAlive);
  beast::error_code ec;
  http::write(socket, out, ec);
  return !ec;
}

void serveConnection(int fd, const Router& router) {
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
  tcp::socket socket(blockingContext());
  beast::error_code ec;
  socket.assign(local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  socket.set_option(tcp::no_delay(true), ec);

  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kMaxHeaderBytes);
    parser.body_limit(kMaxBodyBytes);
    http::read_header(socket, buffer, parser, ec);
    if (ec) {
      answerReadError(socket, ec);
      return;
    }
    const auto& head = parser.get();
    if (head.version() >= 11 && beast::iequals(head[http::field::expect], "100-continue")) {
      asio::write(socket, asio::buffer("HTTP/1.1 100 Continue\r\n\r\n", 25), ec);
      if (ec) return;
    }
    if (!parser.is_done()) {
      http::read(socket, buffer, parser, ec);
      if (ec) {
        answerReadError(socket, ec);
        return;
      }
    }
    http::request<http::string_body> message = parser.release();
    const auto arrived = std::chrono::steady_clock::now();

    Request request;
    request.method = std::string(view(message.method_string()));
    std::string_view rawPath;
    std::string_view rawQuery;
    splitTarget(view(message.target()), &rawPath, &rawQuery);
    std::optional<std::string> path = UnescapePath(rawPath);
    if (!path) {
      sendError(socket, http::status::bad_request, "400 Bad Request: invalid URL escape");
      return;
    }
    request.path = std::move(*path);
    request.rawQuery = std::string(rawQuery);
    for (const auto& field : message) {
      request.headers.emplace_back(std::string(view(field.name_string())),
                                   std::string(view(field.value())));
    }
    request.body = std::move(message.body());

    Response response;
    try {
      router.Serve(response, request);
    } catch (...) {
      ReportAbandonedRequest("http", request.method, request.path, std::current_exception());
      socket.shutdown(tcp::socket::shutdown_both, ec);
      return;
    }
    const bool keepAlive = message.keep_alive();
    const bool written = writeResponse(socket, response, message.version(), keepAlive,
                                       message.method() == http::verb::head);
    router.Answered(request, response.status, std::chrono::steady_clock::now() - arrived);
    if (!written || !keepAlive) {
      socket.shutdown(tcp::socket::shutdown_send, ec);
      return;
    }
  }
}

}  // namespace

vesk::Error HttpServer::Listen(const std::string& address, std::unique_ptr<HttpServer>* out) {
  out->reset();
  std::unique_ptr<Listener> listener;
  vesk::Error error = Listener::ListenTCP(address.empty() ? ":80" : address, &listener);
  if (error) return error;
  out->reset(new HttpServer(std::move(listener)));
  return {};
}

vesk::Error HttpServer::Serve(const Router& router) {
  return listener_->AcceptLoop([this, &router](int fd) {
    open_.fetch_add(1, std::memory_order_relaxed);
    RunDetached(fd, [this, fd, &router] {
      serveConnection(fd, router);
      open_.fetch_sub(1, std::memory_order_relaxed);
    });
  });
}

void HttpServer::Stop(std::chrono::milliseconds grace) {
  // A connection thread blocked reading its next request can't be woken
  // here, so this only waits for the count to fall within the grace.
  Shutdown();
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (OpenConnections() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

vesk::Error ListenAndServeHTTP(const std::string& address, const Router& router) {
  std::unique_ptr<HttpServer> server;
  if (vesk::Error error = HttpServer::Listen(address, &server)) return error;
  return server->Serve(router);
}

}  // namespace kelo::net
