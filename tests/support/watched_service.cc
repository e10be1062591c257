/*
 * Starts the service on a metrics port picked beforehand, then follows its open connections by
 * scraping that port until they are few enough.
 */
#include "tests/support/watched_service.h"

#include "tests/support/child_process.h"
#include "tests/support/metrics_scrape.h"
#include "tests/support/wait_until.h"

namespace testing_support {

WatchedService::WatchedService(const std::string& binary, const std::string& sourceDir,
                               int timeoutSeconds, const std::vector<std::string>& flags)
    : metricsPort_(FreeTcpPort()) {
  // The directory is filled before the instance starts in it.
  PrepareWorkDir(dir_.path(), sourceDir);
  // Joined to each flag name below: 2 gives "-http_body_timeout=2".
  const std::string timeout = "=" + std::to_string(timeoutSeconds);
  std::vector<std::string> all = {"-logtostderr",
                                  "-metrics=127.0.0.1:" + std::to_string(metricsPort_),
                                  "-http_header_timeout" + timeout,
                                  "-http_body_timeout" + timeout,
                                  "-http_keepalive_timeout" + timeout,
                                  "-http_send_timeout" + timeout};
  all.insert(all.end(), flags.begin(), flags.end());
  kelo_ = std::make_unique<KeloInstance>(binary, dir_.path(), FcgiListen::kTcp, all);
}

std::string WatchedService::Metrics() const { return ScrapeMetrics(metricsPort_); }

bool WatchedService::SettlesAt(const std::string& listener, double most,
                               std::chrono::milliseconds within) const {
  // MetricSample searches for this text literally, so "http" must give exactly
  // kelo_open_connections{listener="http"}.
  const std::string series = "kelo_open_connections{listener=\"" + listener + "\"}";
  // Each check costs a whole HTTP scrape, hence 20 ms between them instead of the default 2.
  return WaitUntil([&] { return MetricSample(Metrics(), series) <= most; }, within,
                   std::chrono::milliseconds(20));
}

}  // namespace testing_support
