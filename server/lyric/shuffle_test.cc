#include "server/lyric/shuffle.h"

#include <gtest/gtest.h>

#include <vector>

namespace kelo {
namespace {

// The leading entries of a pick are the full shuffle's, and the generator is
// left exactly where the full shuffle leaves it, for every text length,
// fill-up and seed tried: a lyric composed either way is the same lyric.
TEST(ShuffleTest, LeadingPositionsAreTheFullShufflesFirst) {
  for (size_t length = 1; length <= 40; ++length) {
    for (size_t wanted = 1; wanted <= 2 * length && wanted <= 12; ++wanted) {
      for (size_t count = 1; count <= wanted && count <= 3; ++count) {
        for (int64_t seed = 0; seed < 50; ++seed) {
          Random full(seed * 7919 + static_cast<int64_t>(length)), leading = full;
          std::vector<uint32_t> positions;
          ShufflePositions(full, length, wanted, &positions);
          uint32_t out[3] = {};
          LeadingPositions(leading, length, wanted, count, out);
          ASSERT_EQ(positions.size(), std::max(length, wanted));
          for (size_t i = 0; i < count; ++i) {
            ASSERT_EQ(out[i], positions[i])
                << "length " << length << ", wanted " << wanted << ", seed " << seed;
          }
          ASSERT_EQ(leading.Next(), full.Next()) << "length " << length << ", wanted " << wanted;
        }
      }
    }
  }
}

}  // namespace
}  // namespace kelo
