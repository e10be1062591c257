#include "server/lyric/random.h"

namespace kelo {
namespace {

uint64_t splitMix64(uint64_t* state) {
  uint64_t z = (*state += 0x9e3779b97f4a7c15u);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
  return z ^ (z >> 31);
}

}  // namespace

Random::Random(int64_t seed) {
  // Four outputs of SplitMix64 are never all zero, the one state xoshiro
  // cannot leave.
  uint64_t sm = static_cast<uint64_t>(seed);
  for (uint64_t& word : s_) word = splitMix64(&sm);
}

}  // namespace kelo
