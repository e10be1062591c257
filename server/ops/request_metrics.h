// Counting of the requests the public route table answers: by route family
// and status, and a latency histogram per family. Fed by the route table's
// observer, so both listeners are counted alike.
//
// Thread-safety: Answered may be called from any number of threads at once.
#ifndef SERVER_OPS_REQUEST_METRICS_H_
#define SERVER_OPS_REQUEST_METRICS_H_

#include <atomic>
#include <chrono>
#include <string_view>

#include "server/net/http.h"
#include "server/net/router.h"
#include "server/ops/metrics.h"

namespace kelo::ops {

// The service's routes, grouped so that the label set stays small whatever
// paths clients send: "page" ("/" and every path it catches), "rlg",
// "static" ("/r/..." and "/favicon.ico"), "card" ("/card/...", rendered on a
// pool and queue of their own, so their waits and refusals are not the
// pages') and "other" (the route table's own redirects to a clean path or
// to a subtree). Each route is registered with its family, as the number
// that Router::Handle takes.
enum class RouteFamily { kPage, kRlg, kStatic, kCard, kOther };
inline constexpr int kRouteFamilies = 5;

// A route table's family number (Router::kTableAnswer included) as a family.
RouteFamily FamilyOfRoute(int family);

// "page", "rlg", "static", "card" or "other".
const char* FamilyName(RouteFamily family);

class RequestMetrics {
 public:
  // Registers its families in `registry`, which must outlive this.
  explicit RequestMetrics(Registry* registry);

  void Answered(RouteFamily family, int status, std::chrono::steady_clock::duration elapsed);

  // An observer for Router::Observe that calls Answered; this must outlive
  // the router's serving.
  net::Router::Observer Observer();

 private:
  static constexpr int kStatuses = 600;

  // The counter for `family` and `status`, made on first use.
  Counter* requests(RouteFamily family, int status);

  Registry* const registry_;
  Histogram* latency_[kRouteFamilies];
  std::atomic<Counter*> requests_[kRouteFamilies][kStatuses] = {};
};

}  // namespace kelo::ops

#endif  // SERVER_OPS_REQUEST_METRICS_H_
