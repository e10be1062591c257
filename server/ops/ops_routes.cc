/*
 * Answers the two operator paths from live state: each request formats the metrics or checks
 * health anew, and no-store keeps caches from handing out an old answer.
 */
#include "server/ops/ops_routes.h"

namespace kelo::ops {

void AddOpsRoutes(net::Router* router, Registry* registry, Health* health) {
  router->Handle("/metrics", [registry](net::Response& w, const net::Request&) {
    w.status = 200;
    w.SetHeader("Content-Type", kTextFormat);
    w.SetHeader("Cache-Control", "no-store");
    w.body = registry->Text();
  });
  router->Handle("/healthz", [health](net::Response& w, const net::Request&) {
    // Checked once, so that the status code and the body can't describe different states.
    Health::State state = health->Check();
    w.status = state == Health::State::kReady ? 200 : 503;
    w.SetHeader("Content-Type", "text/plain; charset=utf-8");
    w.SetHeader("Cache-Control", "no-store");
    w.body = state == Health::State::kReady      ? "ok\n"
             : state == Health::State::kStarting ? "starting\n"
                                                 : "stopping\n";
  });
}

}  // namespace kelo::ops
