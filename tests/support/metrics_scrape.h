// Reading a running service's metrics as Prometheus would scrape them.
#ifndef TESTS_SUPPORT_METRICS_SCRAPE_H_
#define TESTS_SUPPORT_METRICS_SCRAPE_H_

#include <string>

namespace testing_support {

// What the metrics listener on 127.0.0.1:`port` answers to "/metrics";
// empty when it does not answer.
std::string ScrapeMetrics(int port);

// The value of the sample `series` (name and labels exactly as written) in
// `scrape`; -1 when it is missing.
double MetricSample(const std::string& scrape, const std::string& series);

}  // namespace testing_support

#endif  // TESTS_SUPPORT_METRICS_SCRAPE_H_
