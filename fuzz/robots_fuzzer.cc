// Feeds arbitrary bytes to the robots.txt reader as a file, and its first
// line as a path to test: any bytes give rules, and testing a path against
// them ends in time bounded by the sizes.
#include <cstdint>
#include <string_view>

#include "tools/robots.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string_view path = in.substr(0, in.find('\n'));
  kelo::tools::RobotsRules rules = kelo::tools::RobotsRules::Parse(in, "kelo-archive");
  rules.Allows(path);
  rules.Allows("/dir/songlist.php?key=no%3A12");
  rules.CrawlDelay();
  return 0;
}
