// How tests start headless Chromium.
#ifndef TESTS_SUPPORT_CHROMIUM_H_
#define TESTS_SUPPORT_CHROMIUM_H_

#include <string>
#include <vector>

namespace testing_support {

// Chromium's command line for a closed network, with its profile in
// `profile`: nothing is fetched but what the test names after these.
inline std::vector<std::string> ChromiumArgs(const std::string& profile) {
  return {"chromium",
          "--headless",
          "--no-sandbox",
          "--disable-gpu",
          "--disable-quic",
          "--disable-dev-shm-usage",
          "--no-first-run",
          "--no-proxy-server",
          "--disable-background-networking",
          "--disable-component-update",
          "--disable-sync",
          "--user-data-dir=" + profile};
}

}  // namespace testing_support

#endif  // TESTS_SUPPORT_CHROMIUM_H_
