// The real service started once for a test suite that sets hostile clients
// on it: a working directory of its own, a metrics listener to watch it
// through, and HTTP time-outs short enough to see them pass.
#ifndef TESTS_SUPPORT_WATCHED_SERVICE_H_
#define TESTS_SUPPORT_WATCHED_SERVICE_H_

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/kelo_instance.h"
#include "tests/support/temp_dir.h"

namespace testing_support {

// Thread-safety: one owning thread; Metrics and SettlesAt from any.
class WatchedService {
 public:
  // Starts `binary` over the fixture archive (PrepareWorkDir from
  // `sourceDir`), FastCGI on TCP, logging to standard error, every HTTP
  // time-out `timeoutSeconds`, and `flags` after those. Throws
  // std::runtime_error when it does not come up.
  WatchedService(const std::string& binary, const std::string& sourceDir, int timeoutSeconds,
                 const std::vector<std::string>& flags = {});

  KeloInstance& kelo() { return *kelo_; }
  int metricsPort() const { return metricsPort_; }

  // A scrape of its metrics; empty when none came.
  std::string Metrics() const;

  // Waits until it holds no more than `most` open connections on
  // `listener` ("http" or "fcgi"); false after `within`.
  bool SettlesAt(const std::string& listener, double most, std::chrono::milliseconds within) const;

 private:
  TempDir dir_;
  int metricsPort_;
  std::unique_ptr<KeloInstance> kelo_;
};

}  // namespace testing_support

#endif  // TESTS_SUPPORT_WATCHED_SERVICE_H_
