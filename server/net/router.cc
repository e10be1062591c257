/*
 * Finds the route for a request and either runs its handler or answers from the table itself. Both
 * serving forms first go through answerBeforeHandler, which settles "*", redirects, unknown paths
 * and refused methods in that order, and run a handler only when it leaves the request open. The
 * blocking form returns once the answer is there and lets failures out as exceptions; the other
 * hands answers and failures to the reply. Serving only reads the table, which is why registration
 * has to be finished before threads share it.
 */
#include "server/net/router.h"

#include <exception>
#include <future>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "server/net/url_path.h"

namespace kelo::net {
namespace {

// Builds the result in one pass, so the "&" of an inserted entity is not escaped again: a&b
// becomes a&amp;b. Quotes are covered because the text ends up inside a quoted href.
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
  // The query is appended as it was received, and only the path is escaped: "/rlg" with "r=42"
  // gives "/rlg?r=42". An empty query adds no "?".
  if (!request.rawQuery.empty()) location += "?" + request.rawQuery;
  return location;
}

void plainAnswer(Response& response, int status, std::string body) {
  response.status = status;
  response.SetHeader("Content-Type", "text/plain; charset=utf-8");
  response.SetHeader("X-Content-Type-Options", "nosniff");
  response.body = std::move(body);
}

// Methods by their bits, in the order "Allow" names them.
constexpr std::pair<MethodBit, std::string_view> kMethodNames[] = {
    {kGet, "GET"}, {kHead, "HEAD"}, {kPost, "POST"}};

// The bit of `method`, or 0 for one no route is registered with by name.
Methods methodBit(std::string_view method) {
  for (const auto& [bit, name] : kMethodNames) {
    if (method == name) return bit;
  }
  return 0;
}

}  // namespace

std::string AllowValue(Methods methods) {
  std::string allow;
  for (const auto& [bit, name] : kMethodNames) {
    // Each name brings its own separator, so the closing OPTIONS needs no special case. An empty
    // set gives just "OPTIONS"; kAnyMethod still gives only the three names in the table, then
    // OPTIONS.
    if ((methods & bit) != 0) allow.append(name).append(", ");
  }
  return allow + "OPTIONS";
}

void Router::Handle(std::string pattern, Handler handler, int family, Methods methods) {
  if (!handler) throw std::invalid_argument("empty handler for route " + pattern);
  add(std::move(pattern), Route{std::move(handler), nullptr, family, methods});
}

void Router::HandleAsync(std::string pattern, AsyncHandler handler, int family, Methods methods) {
  if (!handler) throw std::invalid_argument("empty handler for route " + pattern);
  add(std::move(pattern), Route{nullptr, std::move(handler), family, methods});
}

void Router::add(std::string pattern, Route route) {
  // match relies on this check: it calls back() on each pattern, which needs a non-empty string.
  if (pattern.empty() || pattern.front() != '/') {
    throw std::invalid_argument("route pattern must begin with \"/\": \"" + pattern + "\"");
  }
  // emplace would silently keep the old route for a known pattern. Throwing before the next line
  // also leaves allMethods_ unchanged by a refused route.
  if (routes_.contains(pattern)) throw std::invalid_argument("route registered twice: " + pattern);
  allMethods_ |= route.methods;
  routes_.emplace(std::move(pattern), std::move(route));
}

// An exact pattern wins outright; otherwise all subtree patterns are scanned for the longest
// prefix. "/r/deep/x.png" fits "/", "/r/" and "/r/deep/", and the last wins with 8 characters. The
// pointer stays valid when routes are added later, since map nodes don't move.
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
  if (status == 301 || status == 404 || status == 400) {
    Response ignored;
    // A handler may send these statuses too, so the table's decision is run again into a throwaway
    // response. If it leaves the request open, a handler answered and its family counts.
    if (answerBeforeHandler(ignored, request, &route)) return kTableAnswer;
  } else {
    // A 405 or an OPTIONS 204 that the table gave for a route is thus counted under that route's
    // family. "*" matches no pattern, as each begins with "/", and yields kTableAnswer.
    route = match(request.path);
  }
  return route != nullptr ? route->family : kTableAnswer;
}

bool Router::wantsSlash(std::string_view path) const {
  if (path.empty() || path.back() == '/' || routes_.contains(path)) return false;
  return routes_.contains(std::string(path) + "/");
}

// On true the response is complete, and `*route` means something to the caller only on false.
bool Router::answerBeforeHandler(Response& response, const Request& request,
                                 const Route** route) const {
  // Comes before the cleaning, which would treat "*" as a relative path and redirect it.
  if (request.path == "*") {
    if (request.method != "OPTIONS") {
      plainAnswer(response, 400, "400 Bad Request: \"*\" is a target only for OPTIONS\n");
    } else {
      response.status = 204;
      response.SetHeader("Allow", AllowValue(allMethods_));
    }
    return true;
  }
  const bool connect = request.method == "CONNECT";
  const std::string clean = connect ? request.path : CleanPath(request.path);
  // Tested before the plain clean-path redirect so that one answer does both: "/a/../r" goes
  // straight to "/r/" instead of by way of "/r".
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
  const Methods methods = (*route)->methods;
  // kAnyMethod needs its own test: methodBit gives 0 for a name such as "BREW", and 0 shares no
  // bit even with a full set.
  if (methods == kAnyMethod || (methods & methodBit(request.method)) != 0) return false;
  if (request.method == "OPTIONS") {
    response.status = 204;
  } else {
    plainAnswer(response, 405, "405 Method Not Allowed\n");
  }
  response.SetHeader("Allow", AllowValue(methods));
  return true;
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
  route->async(request, [answer](Response r, base::Error failure) {
    if (failure) {
      // The failure's text travels as a std::runtime_error, which get() below raises on the
      // waiting thread.
      answer->set_exception(std::make_exception_ptr(std::runtime_error(failure.Text())));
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
    reply(std::move(response), {});
    return;
  }
  // A handler's raise loses its own request only: the listeners' contract.
  // Ours raise std::exception and nothing else.
  if (route->async) {
    try {
      // `reply` is passed on without a move because the catch below still needs it.
      route->async(request, reply);
    } catch (const std::exception& e) {
      reply(Response(), base::Error::New(e.what()));
    }
    return;
  }
  try {
    route->handler(response, request);
  } catch (const std::exception& e) {
    // The failure goes out with a fresh Response, so whatever the handler had filled in before
    // raising is lost.
    reply(Response(), base::Error::New(e.what()));
    return;
  }
  // Outside the try, so an exception from `reply` itself is not taken for the handler's and
  // answered a second time.
  reply(std::move(response), {});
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
    // Only the link is HTML-escaped; the Location field keeps the plain form. A query "a=1&b=2"
    // reads "a=1&amp;b=2" in the body.
    response.body = kRedirectHead + htmlEscape(location) + kRedirectTail;
  }
}

void NotFound(Response& response) { plainAnswer(response, 404, "404 page not found\n"); }

}  // namespace kelo::net
