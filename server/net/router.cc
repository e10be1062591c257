#include "server/net/router.h"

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

void Router::Handle(std::string pattern, Handler handler) {
  if (pattern.empty() || pattern.front() != '/') {
    throw std::invalid_argument("route pattern must begin with \"/\": \"" + pattern + "\"");
  }
  if (!handler) throw std::invalid_argument("empty handler for route " + pattern);
  if (routes_.contains(pattern)) throw std::invalid_argument("route registered twice: " + pattern);
  routes_.emplace(std::move(pattern), std::move(handler));
}

const Handler* Router::match(std::string_view path) const {
  if (auto exact = routes_.find(path); exact != routes_.end()) return &exact->second;
  const Handler* best = nullptr;
  size_t bestLength = 0;
  for (const auto& [pattern, handler] : routes_) {
    if (pattern.back() == '/' && path.starts_with(pattern) && pattern.size() > bestLength) {
      best = &handler;
      bestLength = pattern.size();
    }
  }
  return best;
}

bool Router::wantsSlash(std::string_view path) const {
  if (path.empty() || path.back() == '/' || routes_.contains(path)) return false;
  return routes_.contains(std::string(path) + "/");
}

void Router::Serve(Response& response, const Request& request) const {
  const bool connect = request.method == "CONNECT";
  const std::string clean = connect ? request.path : CleanPath(request.path);
  if (wantsSlash(clean)) {
    RedirectPermanently(response, request, withQuery(clean + "/", request));
    return;
  }
  if (clean != request.path) {
    RedirectPermanently(response, request, withQuery(clean, request));
    return;
  }
  const Handler* handler = match(request.path);
  if (handler == nullptr) {
    NotFound(response);
    return;
  }
  (*handler)(response, request);
}

void RedirectPermanently(Response& response, const Request& request, const std::string& location) {
  response.status = 301;
  response.SetHeader("Location", location);
  response.body.clear();
  if (request.method == "GET" || request.method == "HEAD") {
    response.SetHeader("Content-Type", "text/html; charset=utf-8");
  }
  // Only a GET gets the link for clients that don't follow redirects.
  if (request.method == "GET") {
    response.body = "<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n\n";
  }
}

void NotFound(Response& response) {
  response.status = 404;
  response.SetHeader("Content-Type", "text/plain; charset=utf-8");
  response.SetHeader("X-Content-Type-Options", "nosniff");
  response.body = "404 page not found\n";
}

}  // namespace kelo::net
