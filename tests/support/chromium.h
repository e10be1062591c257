// How tests start headless Chromium.
#ifndef TESTS_SUPPORT_CHROMIUM_H_
#define TESTS_SUPPORT_CHROMIUM_H_

#include <unistd.h>

#include <string>
#include <vector>

namespace testing_support {

// Chromium's command line for a closed network, with its profile in
// `profile`: nothing is fetched but what the test names after these. The
// sandbox stays on unless we run as root, where chromium refuses it.
inline std::vector<std::string> ChromiumArgs(const std::string& profile) {
  std::vector<std::string> args = {"chromium",
                                   "--headless",
                                   "--disable-gpu",
                                   "--disable-quic",
                                   "--disable-dev-shm-usage",
                                   "--no-first-run",
                                   "--no-proxy-server",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--user-data-dir=" + profile};
  if (geteuid() == 0) args.push_back("--no-sandbox");
  return args;
}

}  // namespace testing_support

#endif  // TESTS_SUPPORT_CHROMIUM_H_
