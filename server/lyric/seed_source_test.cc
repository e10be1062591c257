#include "server/lyric/seed_source.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace kelo {
namespace {

// The published splitmix64 sequence for seed 0; a change here changes which
// lyrics the service queues, and whether they are uniform.
TEST(SeedSourceTest, Splitmix64Sequence) {
  SeedSource s(0);
  EXPECT_EQ(s.Next64(), 0xe220a8397b1dcdafULL);
  EXPECT_EQ(s.Next64(), 0x6e789e6aa1b965f4ULL);
  EXPECT_EQ(s.Next64(), 0x06c45d188009454fULL);
}

TEST(SeedSourceTest, SeedsAreNonNegative63Bit) {
  SeedSource s(0);
  EXPECT_EQ(s.NextSeed(), static_cast<int64_t>(0xe220a8397b1dcdafULL >> 1));
  SeedSource clocked(static_cast<uint64_t>(NowNanos()));
  bool highBitSeen = false;
  for (int i = 0; i < 1000; ++i) {
    int64_t seed = clocked.NextSeed();
    EXPECT_GE(seed, 0);
    highBitSeen |= seed >= (int64_t{1} << 62);  // the top of the range is reached
  }
  EXPECT_TRUE(highBitSeen);
}

TEST(SeedSourceTest, NowNanosIsWallClock) {
  int64_t now = NowNanos();
  EXPECT_GT(now, int64_t{1700000000} * 1000000000);  // after November 2023
  EXPECT_LE(now, NowNanos());
}

}  // namespace
}  // namespace kelo
