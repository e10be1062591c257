/*
 * Fetches the metrics page over HTTP and finds single samples in its text.
 */
#include "tests/support/metrics_scrape.h"

#include "tests/support/http_client.h"

namespace testing_support {

std::string ScrapeMetrics(int port) { return HttpGet(LoopbackUrl(port, "/metrics")).body; }

double MetricSample(const std::string& scrape, const std::string& series) {
  // The newline and the space keep longer names from matching; +2 skips both.
  const size_t at = scrape.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  return std::stod(scrape.substr(at + series.size() + 2));
}

}  // namespace testing_support
