/*
 * Turns each answer the route table reports into one count by family and status and one latency
 * observation by family. The observer maps the table's family number to a RouteFamily and passes
 * it to Answered, which updates both series. Counters are made on first use and their pointers
 * kept in an array of atomics, so later answers with the same status don't take the registry's
 * lock.
 */
#include "server/ops/request_metrics.h"

#include <string>

namespace kelo::ops {

RouteFamily FamilyOfRoute(int family) {
  // The result indexes the per-family arrays, so a number outside 0 to 4 must not pass through.
  if (family < 0 || family >= kRouteFamilies) return RouteFamily::kOther;
  return static_cast<RouteFamily>(family);
}

const char* FamilyName(RouteFamily family) {
  switch (family) {
    case RouteFamily::kPage:
      return "page";
    case RouteFamily::kRlg:
      return "rlg";
    case RouteFamily::kStatic:
      return "static";
    case RouteFamily::kCard:
      return "card";
    case RouteFamily::kOther:
      break;
  }
  return "other";
}

namespace {

constexpr char kRequestsName[] = "kelo_requests_total";
constexpr char kRequestsHelp[] =
    "Requests answered through the route table (HTTP and FastCGI), by route family and status.";
constexpr char kLatencyName[] = "kelo_request_duration_seconds";
constexpr char kLatencyHelp[] =
    "Time from a request's arrival to the end of its answer, by route family.";

}  // namespace

RequestMetrics::RequestMetrics(Registry* registry) : registry_(registry) {
  // Every family gets its histogram here, so Answered can use the pointer without a check.
  for (int f = 0; f < kRouteFamilies; ++f) {
    latency_[f] = registry_->AddHistogram(kLatencyName, kLatencyHelp,
                                          {{"route", FamilyName(static_cast<RouteFamily>(f))}},
                                          LatencyBuckets());
  }
  // The usual answers show as zero from the start, so that rates over them
  // are defined before the first request.
  requests(RouteFamily::kPage, 200);
  requests(RouteFamily::kRlg, 200);
  requests(RouteFamily::kStatic, 200);
  requests(RouteFamily::kCard, 200);
}

Counter* RequestMetrics::requests(RouteFamily family, int status) {
  // Keeps the index within the array and the label set bounded: 999 is counted under status "0".
  if (status < 0 || status >= kStatuses) status = 0;
  std::atomic<Counter*>& slot = requests_[static_cast<int>(family)][status];
  // Pairs with the release store below: a thread that sees the pointer also sees the counter fully
  // built.
  Counter* counter = slot.load(std::memory_order_acquire);
  if (counter == nullptr) {
    // The registry hands out the same counter to racing threads.
    counter =
        registry_->AddCounter(kRequestsName, kRequestsHelp,
                              {{"route", FamilyName(family)}, {"status", std::to_string(status)}});
    slot.store(counter, std::memory_order_release);
  }
  return counter;
}

void RequestMetrics::Answered(RouteFamily family, int status,
                              std::chrono::steady_clock::duration elapsed) {
  requests(family, status)->Add();
  // Converted to seconds as the bucket bounds are: 300 µs is observed as 0.0003.
  latency_[static_cast<int>(family)]->Observe(std::chrono::duration<double>(elapsed).count());
}

net::Router::Observer RequestMetrics::Observer() {
  return [this](const net::Request&, int family, int status,
                std::chrono::steady_clock::duration elapsed) {
    Answered(FamilyOfRoute(family), status, elapsed);
  };
}

}  // namespace kelo::ops
