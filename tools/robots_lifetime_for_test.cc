// Part of the test build of the archive tool (kelo-archive-for-test): with
// KELO_ARCHIVE_TEST_ROBOTS_LIFETIME=ms robots.txt is read again after that
// many milliseconds instead of a day, the tests' way to see a run outlive it.
// Never linked into the shipped kelo-archive.
#include <chrono>
#include <cstdlib>

#include "tools/fetch.h"

namespace kelo::tools {

std::chrono::milliseconds RobotsLifetimeForTest() {
  const char* ms = std::getenv("KELO_ARCHIVE_TEST_ROBOTS_LIFETIME");
  return ms == nullptr ? FetchOptions{}.robotsLifetime : std::chrono::milliseconds(std::atol(ms));
}

}  // namespace kelo::tools
