#include "server/handlers/answer_caching.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace kelo {
namespace {

// Browsers and caches hold the tags they were given and send them back for
// as long as the answer is kept: the same answer keeps the same bytes of
// tag from one release to the next, leading zeros and all.
TEST(AnswerCachingTest, TagsKeepTheirBytes) {
  const struct {
    std::string got;
    const char* want;
  } cases[] = {
      {JsonEntityTag(0, 0), "\"cb2812122156feaa\""},
      {JsonEntityTag(0x0123456789abcdefULL, -42), "\"ed01ad677a06b96d\""},
      {JsonEntityTag(1, 2119), "\"0005a3a89b24760f\""},
      {PageEntityTag(7, 9, "https://example.org", 42), "W/\"6c4b8ae2545f9ad8\""},
      {PageEntityTag(7, 9, "", INT64_MIN, "雨"), "W/\"512d4b02ddeffe7a\""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace kelo
