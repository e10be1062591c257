#include "server/net/router.h"

#include <future>
#include <stdexcept>

#include "server/net/url_path.h"

namespace kelo::net {
namespace {

std::string htmlEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string withQuery(const std::string& path, const Request& request) {
  std::string location = EscapePath(path);
  if (!request.rawQuery.empty()) location += "?" + request.rawQuery;
  return location;
}

}  // namespace

void Router::Handle(std::string pattern, Handler handler, int family) {
  if (!handler) throw std::invalid_argument("empty handler for route " + pattern);
  add(std::move(pattern), Route{std::move(handler), nullptr, family});
}

void Router::HandleAsync(std::string pattern, AsyncHandler handler, int family) {
  if (!handler) throw std::invalid_argument("empty handler for route " + pattern);
  add(std::move(pattern), Route{nullptr, std::move(handler), family});
}

void Router::add(std::string pattern, Route route) {
  if (pattern.empty() || pattern.front() != '/') {
    throw std::invalid_argument("route pattern must begin with \"/\": \"" + pattern + "\"");
  }
  if (routes_.contains(pattern)) throw std::invalid_argument("route registered twice: " + pattern);
  routes_.emplace(std::move(pattern), std::move(route));
}

const Router::Route* Router::match(std::string_view path) const {
  if (auto exact = routes_.find(path); exact != routes_.end()) return &exact->second;
  const Route* best = nullptr;
  size_t bestLength = 0;
  for (const auto& [pattern, route] : routes_) {
    if (pattern.back() == '/' && path.starts_with(pattern) && pattern.size() > bestLength) {
      best = &route;
      bestLength = pattern.size();
    }
  }
  return best;
}

int Router::familyOf(const Request& request, int status) const {
  // Only the table's own answers need the path cleaned to be told apart.
  const Route* route = nullptr;
  if (status == 301 || status == 404) {
    Response ignored;
    if (answerBeforeHandler(ignored, request, &route)) return kTableAnswer;
  } else {
    route = match(request.path);
  }
  return route != nullptr ? route->family : kTableAnswer;
}

bool Router::wantsSlash(std::string_view path) const {
  if (path.empty() || path.back() == '/' || routes_.contains(path)) return false;
  return routes_.contains(std::string(path) + "/");
}

bool Router::answerBeforeHandler(Response& response, const Request& request,
                                 const Route** route) const {
  const bool connect = request.method == "CONNECT";
  const std::string clean = connect ? request.path : CleanPath(request.path);
  if (wantsSlash(clean)) {
    RedirectPermanently(response, request, withQuery(clean + "/", request));
    return true;
  }
  if (clean != request.path) {
    RedirectPermanently(response, request, withQuery(clean, request));
    return true;
  }
  *route = match(request.path);
  if (*route == nullptr) {
    NotFound(response);
    return true;
  }
  return false;
}

void Router::Serve(Response& response, const Request& request) const {
  const Route* route = nullptr;
  if (answerBeforeHandler(response, request, &route)) return;
  if (route->handler) {
    route->handler(response, request);
    return;
  }
  // Shared by the reply, so that a reply dropped uncalled (as a stopping
  // service drops those still waiting) breaks the promise and frees this
  // thread with a failure instead of holding it for good.
  auto answer = std::make_shared<std::promise<Response>>();
  std::future<Response> answered = answer->get_future();
  route->async(request, [answer](Response r, std::exception_ptr failure) {
    if (failure) {
      answer->set_exception(failure);
    } else {
      answer->set_value(std::move(r));
    }
  });
  response = answered.get();
}

void Router::ServeAsync(const Request& request, Reply reply) const {
  Response response;
  const Route* route = nullptr;
  if (answerBeforeHandler(response, request, &route)) {
    reply(std::move(response), nullptr);
    return;
  }
  if (route->async) {
    try {
      route->async(request, reply);
    } catch (...) {
      reply(Response(), std::current_exception());
    }
    return;
  }
  try {
    route->handler(response, request);
  } catch (...) {
    reply(Response(), std::current_exception());
    return;
  }
  reply(std::move(response), nullptr);
}

void RedirectPermanently(Response& response, const Request& request, const std::string& location) {
  response.status = 301;
  response.SetHeader("Location", location);
  response.body.clear();
  if (request.method == "GET" || request.method == "HEAD") {
    response.SetHeader("Content-Type", "text/html; charset=utf-8");
  }
  // A GET gets the link for clients that don't follow redirects, as a whole
  // document that an HTML checker accepts; a HEAD is told the same length,
  // though the listener sends no body with it.
  if (request.method == "GET" || request.method == "HEAD") {
    response.body = kRedirectHead + htmlEscape(location) + kRedirectTail;
  }
}

void NotFound(Response& response) {
  response.status = 404;
  response.SetHeader("Content-Type", "text/plain; charset=utf-8");
  response.SetHeader("X-Content-Type-Options", "nosniff");
  response.body = "404 page not found\n";
}

}  // namespace kelo::net
