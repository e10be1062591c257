/*
 * Checks the path from a route to its metrics in three steps: which family a request is reported
 * under, what the counters and histograms then read in the registry's text, and how the operators'
 * routes serve that text and the health state. No listener or socket is involved: the tests call
 * the router and the metrics directly. The health checks depend on their order, since each state
 * follows from the one before.
 */
#include "server/ops/request_metrics.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "server/ops/health.h"
#include "server/ops/ops_routes.h"

namespace kelo::ops {
namespace {

// Requests are counted under the family of the route that answered them,
// and the route table's own redirects under "other", over a table laid out
// as the service's.
TEST(RouteFamilyTest, GroupsRequestsByTheRouteThatAnswered) {
  net::Router router;
  auto ok = [](net::Response& w, const net::Request&) { w.status = 200; };
  router.Handle("/", ok, static_cast<int>(RouteFamily::kPage));
  router.Handle("/rlg", ok, static_cast<int>(RouteFamily::kRlg));
  router.Handle("/r/", ok, static_cast<int>(RouteFamily::kStatic));
  router.Handle("/favicon.ico", ok, static_cast<int>(RouteFamily::kStatic));
  router.Handle("/card/", ok, static_cast<int>(RouteFamily::kCard), net::kGetHead);
  std::string family;
  // Keeps the family last reported, converted just as RequestMetrics does it.
  router.Observe([&family](const net::Request&, int f, int, std::chrono::steady_clock::duration) {
    family = FamilyName(FamilyOfRoute(f));
  });
  // The status is handed to the router and not compared. Near misses matter most here: "/rlg/" is
  // not the exact route "/rlg" and falls to the page, while "/r", without its slash, is redirected
  // and so counts as "other".
  struct Case {
    const char* path;
    int status;
    const char* family;
    const char* method = "GET";
  } const kCases[] = {
      {"/", 200, "page"},
      {"/index.html", 200, "page"},
      {"/x/y", 200, "page"},
      {"/rlg/", 200, "page"},
      {"/rlg", 200, "rlg"},
      {"/r/style.css", 200, "static"},
      {"/r/missing.png", 404, "static"},
      {"/favicon.ico", 200, "static"},
      {"/r", 301, "other"},
      {"/a/../rlg", 301, "other"},
      {"//rlg", 301, "other"},
      {"/r/./x", 301, "other"},
      // Cards are not pages, whatever they answer; the table's 405 and
      // OPTIONS answers are the route's.
      {"/card/1.png", 200, "card"},
      {"/card/1.png", 503, "card"},
      {"/card/%31.png", 404, "card"},
      {"/card/1.png", 405, "card", "DELETE"},
      {"/card/1.png", 204, "card", "OPTIONS"},
      {"/card", 301, "other"},
      {"*", 204, "other", "OPTIONS"},
  };
  for (const Case& c : kCases) {
    net::Request request;
    request.method = c.method;
    request.path = c.path;
    // Reports the request as answered with the row's status; the duration plays no part, as the
    // observer above ignores it.
    router.Answered(request, c.status, std::chrono::microseconds(1));
    EXPECT_EQ(family, c.family) << c.path;
  }
}

TEST(RequestMetricsTest, CountsByFamilyAndStatusWithLatency) {
  Registry registry;
  RequestMetrics metrics(&registry);
  // 300 µs lies between the bounds 0.00025 and 0.0005, and the 20 ms below fits under 0.025.
  // Buckets are cumulative, so the three lines expected read 0, 1 and 2.
  metrics.Answered(RouteFamily::kRlg, 200, std::chrono::microseconds(300));
  metrics.Answered(RouteFamily::kRlg, 200, std::chrono::milliseconds(20));
  metrics.Answered(RouteFamily::kOther, 301, std::chrono::microseconds(10));
  metrics.Answered(RouteFamily::kPage, 999, std::chrono::microseconds(10));  // out of range
  std::string text = registry.Text();
  // The zeros for page and card come from the constructor, which makes those series before any
  // request. The page answer with 999 went to status "0" and so leaves the page's 200 at zero.
  for (const char* line : {
           "kelo_requests_total{route=\"rlg\",status=\"200\"} 2\n",
           "kelo_requests_total{route=\"page\",status=\"200\"} 0\n",
           "kelo_requests_total{route=\"card\",status=\"200\"} 0\n",
           "kelo_requests_total{route=\"other\",status=\"301\"} 1\n",
           "kelo_requests_total{route=\"page\",status=\"0\"} 1\n",
           "kelo_request_duration_seconds_bucket{route=\"rlg\",le=\"0.00025\"} 0\n",
           "kelo_request_duration_seconds_bucket{route=\"rlg\",le=\"0.0005\"} 1\n",
           "kelo_request_duration_seconds_bucket{route=\"rlg\",le=\"0.025\"} 2\n",
           "kelo_request_duration_seconds_count{route=\"rlg\"} 2\n",
       }) {
    // Each expected line ends in a newline, so a value of 2 can't be satisfied by 20.
    EXPECT_NE(text.find(line), std::string::npos) << line << "in\n" << text;
  }
}

TEST(OpsRoutesTest, AnswersHealthAndMetricsAndNothingElse) {
  Registry registry;
  registry.AddCounter("seen_total", "h")->Add(2);
  bool canCompose = false;
  // The flag is captured by reference, so changing it below changes what the next check is told.
  Health health([&canCompose] { return canCompose; });
  net::Router router;
  AddOpsRoutes(&router, &registry, &health);
  // Serves one GET through the router and returns the finished response.
  auto get = [&router](const std::string& path) {
    net::Request request;
    request.method = "GET";
    request.path = path;
    net::Response response;
    router.Serve(response, request);
    return response;
  };
  // Has to come before the flag is first set: once a check has found the service ready, "starting"
  // does not come back.
  EXPECT_EQ(get("/healthz").status, 503);
  EXPECT_EQ(get("/healthz").body, "starting\n");
  canCompose = true;
  EXPECT_EQ(get("/healthz").status, 200);
  canCompose = false;  // once able to compose, always
  EXPECT_EQ(get("/healthz").status, 200);
  // Stopping outranks the readiness reached earlier.
  health.SetStopping();
  EXPECT_EQ(get("/healthz").status, 503);
  EXPECT_EQ(get("/healthz").body, "stopping\n");

  net::Response metrics = get("/metrics");
  EXPECT_EQ(metrics.status, 200);
  EXPECT_NE(metrics.body.find("seen_total 2\n"), std::string::npos);
  // "/metrics/" and "/healthz/x" show that both routes match their exact path only, and "/" that
  // nothing here catches the rest.
  for (const char* path : {"/", "/rlg", "/metrics/", "/healthz/x", "/r/"}) {
    EXPECT_EQ(get(path).status, 404) << path;
  }
}

}  // namespace
}  // namespace kelo::ops
