// The route table shared by the HTTP and FastCGI listeners.
//
// A pattern ending in "/" matches its whole subtree, any other pattern only
// the identical path; the longest matching pattern wins; matching is
// case-sensitive and ignores the method. A path not in clean form is answered
// with a 301 to its clean form (except for CONNECT), and a path whose
// subtree pattern is registered without the bare path itself ("/r" when only
// "/r/" is) with a 301 to the path with a slash added.
//
// A route registered with a set of methods serves only those: OPTIONS is
// answered for it with 204 and an "Allow" field naming them and OPTIONS,
// any other method with 405 and the same field. "OPTIONS *" (the path "*")
// names the methods of all routes; "*" with another method is a 400.
//
// Thread-safety: fill with Handle before serving starts; after that Serve may
// be called from any number of threads at once.
#ifndef SERVER_NET_ROUTER_H_
#define SERVER_NET_ROUTER_H_

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "server/net/http.h"

namespace kelo::net {

// The methods a route serves, as a set of these bits.
enum MethodBit : unsigned { kGet = 1u << 0, kHead = 1u << 1, kPost = 1u << 2 };
using Methods = unsigned;
// What a page or a file is read with.
inline constexpr Methods kGetHead = kGet | kHead;
// Every method, the handler's to tell apart (OPTIONS too).
inline constexpr Methods kAnyMethod = ~0u;

// The "Allow" field's value for `methods`: the methods it holds, then
// OPTIONS, as "GET, HEAD, OPTIONS".
std::string AllowValue(Methods methods);

class Router {
 public:
  // Registers `handler` for `pattern`, which must begin with "/". Throws
  // std::invalid_argument for an empty or relative pattern, an empty handler
  // or a pattern registered twice. The observer is told `family` for each
  // request the route answers; what the number means is the caller's (the
  // service's metrics group routes by it). The handler sees only requests
  // whose method is in `methods`.
  void Handle(std::string pattern, Handler handler, int family = 0, Methods methods = kAnyMethod);

  // Registers a handler that may answer later; the same rules as Handle.
  void HandleAsync(std::string pattern, AsyncHandler handler, int family = 0,
                   Methods methods = kAnyMethod);

  // The family that the observer is told for a request that the table
  // answers itself: a redirect to the clean path or to a subtree, or 404
  // when no route matches.
  static constexpr int kTableAnswer = -1;

  // Answers `request` into `response`: a redirect, the matching handler's
  // answer, or 404. Exceptions from the handler pass through untouched.
  // An asynchronous route is waited for on the calling thread; one that
  // drops its reply uncalled raises std::future_error here.
  void Serve(Response& response, const Request& request) const;

  // As Serve, but hands the answer to `reply`, at once or, for an
  // asynchronous route, when the handler has it. A handler's exception goes
  // to `reply` as its failure.
  void ServeAsync(const Request& request, Reply reply) const;

  // Told once about every request a listener has answered through Serve:
  // the family of the route that answered it (or kTableAnswer), the status
  // sent and the time from the request's arrival to the end of its answer.
  // Listeners report; what is done with it (counting) is not theirs. Must be
  // cheap and safe to call from any number of threads at once.
  using Observer = std::function<void(const Request& request, int family, int status,
                                      std::chrono::steady_clock::duration elapsed)>;

  // Sets the observer; call before serving starts. None by default.
  void Observe(Observer observer) { observer_ = std::move(observer); }

  // Called by listeners after answering `request`.
  void Answered(const Request& request, int status,
                std::chrono::steady_clock::duration elapsed) const {
    if (observer_) observer_(request, familyOf(request, status), status, elapsed);
  }

 private:
  // One of the two is set.
  struct Route {
    Handler handler;
    AsyncHandler async;
    int family = 0;
    Methods methods = kAnyMethod;
  };

  void add(std::string pattern, Route route);
  // The route whose pattern matches `path` best, or nullptr.
  const Route* match(std::string_view path) const;
  // The redirect, 404, 405, OPTIONS answer or 400 (a "*" not asked with
  // OPTIONS) that `request` gets before any handler; false when `*route`
  // should answer it.
  bool answerBeforeHandler(Response& response, const Request& request, const Route** route) const;
  // The family of the route that answered `request` with `status`.
  int familyOf(const Request& request, int status) const;
  // True when `path` itself is not registered but `path` + "/" is.
  bool wantsSlash(std::string_view path) const;

  std::map<std::string, Route, std::less<>> routes_;
  Methods allMethods_ = 0;  // those of every route, for "OPTIONS *"
  Observer observer_;
};

// The body of a redirect to `location` (HTML-escaped in between) for a GET
// or HEAD.
inline constexpr char kRedirectHead[] =
    "<!DOCTYPE html>\n<html lang=\"en\">\n<meta charset=\"utf-8\">\n"
    "<title>301 Moved Permanently</title>\n<p><a href=\"";
inline constexpr char kRedirectTail[] = "\">Moved Permanently</a>.</p>\n";

// Fills `response` with a permanent redirect (301) to `location`, which must
// already be encoded.
void RedirectPermanently(Response& response, const Request& request, const std::string& location);

// Fills `response` with the plain 404 answer.
void NotFound(Response& response);

}  // namespace kelo::net

#endif  // SERVER_NET_ROUTER_H_
