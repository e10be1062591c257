/*
 * Checks that CardPath and ParseCardPath are inverses on canonical paths, up to both ends of the
 * 64-bit range, and that the parser refuses near misses.
 */
#include "server/card/card_path.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace kelo::card {
namespace {

TEST(CardPathTest, RoundTripsEverySeedAtTheEdges) {
  constexpr int64_t kSeeds[] = {
      0, 1, -1, 42, std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()};
  for (int64_t seed : kSeeds) {
    // 7 is none of the seeds, so a parse that returned true without storing a value would show.
    int64_t back = 7;
    EXPECT_TRUE(ParseCardPath(CardPath(seed), &back)) << CardPath(seed);
    EXPECT_EQ(back, seed);
  }
  EXPECT_EQ(CardPath(-5), "/card/-5.png");
}

// One address per card: every other spelling of a seed, and anything that is
// no seed, is refused with the seed untouched.
TEST(CardPathTest, RefusesAllButTheCanonicalForm) {
  // The cases stop at different checks: "05" and "-0" parse as numbers but fail the round trip,
  // 9223372036854775808 has only 19 digits and so reaches from_chars, which reports overflow, and
  // the row of nines exceeds the 20-character limit.
  constexpr const char* kCases[] = {
      "/card/.png",
      "/card/+5.png",
      "/card/05.png",
      "/card/-0.png",
      "/card/ 5.png",
      "/card/5 .png",
      "/card/5.PNG",
      "/card/5.png/",
      "/card/5.png.png",
      "/card/5",
      "/card/5.jpg",
      "/card/x.png",
      "/card/1e3.png",
      "/card/0x10.png",
      "/card/9223372036854775808.png",
      "/card/-9223372036854775809.png",
      "/card/99999999999999999999999.png",
      "/card/a/5.png",
      "/cards/5.png",
      "/card/",
      "",
  };
  for (const char* path : kCases) {
    int64_t seed = 7;
    EXPECT_FALSE(ParseCardPath(path, &seed)) << path;
    EXPECT_EQ(seed, 7) << path;
  }
}

}  // namespace
}  // namespace kelo::card
