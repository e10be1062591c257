/*
 * Pins the generator to fixed numbers and checks the bounded draw built on it: which values it
 * gives, how many outputs it uses up and how even it is. The consumption tests run a second
 * generator from the same seed with Next alone; the two agree on their following output when both
 * have taken equally many.
 */
#include "server/lyric/random.h"

#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace kelo {
namespace {

// Golden vectors, computed by an independent implementation of the documented
// algorithms. A failure here means existing seeds now name other lyrics.
TEST(RandomTest, OutputsArePinned) {
  struct Case {
    int64_t seed;
    uint64_t outputs[3];
  };
  // The negative and extreme seeds also pin how a signed seed's bits become the unsigned starting
  // state.
  constexpr Case kCases[] = {
      {0, {0x99ec5f36cb75f2b4u, 0xbf6e1f784956452au, 0x1a5f849d4933e6e0u}},
      {42, {0x15780b2e0c2ec716u, 0x6104d9866d113a7eu, 0xae17533239e499a1u}},
      {-1, {0x8f5520d52a7ead08u, 0xc476a018caa1802du, 0x81de31c0d260469eu}},
      {std::numeric_limits<int64_t>::min(),
       {0xd01bfa9b44a998c3u, 0x797c6b72ff690d62u, 0x4576af98398380b1u}},
      {std::numeric_limits<int64_t>::max(),
       {0x0e1c2b4b82e8c0c5u, 0x19167a27a6e0d81bu, 0x7b5f1a55d35896bdu}},
  };
  for (const Case& c : kCases) {
    Random rng(c.seed);
    for (uint64_t want : c.outputs) EXPECT_EQ(rng.Next(), want) << "seed " << c.seed;
  }
}

TEST(RandomTest, BoundedDrawsArePinned) {
  struct Case {
    int64_t seed;
    uint64_t n;
    std::vector<uint64_t> draws;
  };
  // For seed 0 the first output is about 0.601 of 2^64, and six times that is 3.6, so the first
  // draw below 6 is 3.
  const Case kCases[] = {
      {0, 6, {3, 4, 0, 2, 4, 5, 2, 3}},
      {42, 6, {0, 2, 4, 5, 5, 4, 4, 5}},
      {-1, 1000, {559, 767, 507, 747, 567, 731, 370, 767}},
      // A bound just above 2^63 rejects about half its outputs: these four
      // draws take twelve.
      {0,
       (uint64_t{1} << 63) + 1,
       {5545672335626533210u, 6896998655084667541u, 9221051770647995749u, 620104743558096346u}},
  };
  for (const Case& c : kCases) {
    Random rng(c.seed);
    std::vector<uint64_t> got;
    for (size_t i = 0; i < c.draws.size(); ++i) got.push_back(rng.Below(c.n));
    EXPECT_EQ(got, c.draws) << "seed " << c.seed << " n " << c.n;
  }
}

TEST(RandomTest, RejectedOutputsAreConsumed) {
  Random rng(0);
  for (int i = 0; i < 4; ++i) rng.Below((uint64_t{1} << 63) + 1);
  // Four draws use twelve outputs, so both generators are compared on their thirteenth.
  Random ref(0);
  for (int i = 0; i < 12; ++i) ref.Next();
  EXPECT_EQ(rng.Next(), ref.Next());
}

TEST(RandomTest, DrawBelowOneStillAdvances) {
  Random rng(7), ref(7);
  EXPECT_EQ(rng.Below(1), 0u);
  ref.Next();
  EXPECT_EQ(rng.Next(), ref.Next());
}

TEST(RandomTest, DrawBelowZeroDrawsNothing) {
  Random rng(7), ref(7);
  EXPECT_EQ(rng.Below(0), 0u);
  EXPECT_EQ(rng.Next(), ref.Next());
}

TEST(RandomTest, DrawsCoverTheRangeEvenly) {
  Random rng(123);
  int counts[6] = {};
  for (int i = 0; i < 60000; ++i) counts[rng.Below(6)]++;
  // Each count has a standard deviation of about 91, so 500 leaves ample room, and the fixed seed
  // repeats the same counts on every run.
  for (int c : counts) EXPECT_NEAR(c, 10000, 500);
}

}  // namespace
}  // namespace kelo
