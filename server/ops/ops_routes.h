// The routes of the operators' listener, kept off the public route table
// (every public path belongs to the page): "/metrics" and "/healthz". Any
// other path gets the route table's 404.
#ifndef SERVER_OPS_OPS_ROUTES_H_
#define SERVER_OPS_OPS_ROUTES_H_

#include "server/net/router.h"
#include "server/ops/health.h"
#include "server/ops/metrics.h"

namespace kelo::ops {

// Registers on `router`:
//   "/metrics": 200, registry->Text() in the Prometheus text format;
//   "/healthz": 200 "ok" when health->Check() is kReady, otherwise 503
//               "starting" or "stopping"; plain text, never cached.
// `registry` and `health` must outlive the router's serving.
void AddOpsRoutes(net::Router* router, Registry* registry, Health* health);

}  // namespace kelo::ops

#endif  // SERVER_OPS_OPS_ROUTES_H_
