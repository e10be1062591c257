#include "server/lyric/random.h"

namespace kelo {
namespace {

uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

uint64_t splitMix64(uint64_t* state) {
  uint64_t z = (*state += 0x9e3779b97f4a7c15u);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
  return z ^ (z >> 31);
}

// The full 128-bit product x * n, as its high and low halves.
void multiply(uint64_t x, uint64_t n, uint64_t* high, uint64_t* low) {
#ifdef __SIZEOF_INT128__
  const unsigned __int128 m = static_cast<unsigned __int128>(x) * n;
  *high = static_cast<uint64_t>(m >> 64);
  *low = static_cast<uint64_t>(m);
#else
  const uint64_t xl = x & 0xffffffffu, xh = x >> 32, nl = n & 0xffffffffu, nh = n >> 32;
  const uint64_t ll = xl * nl, lh = xl * nh, hl = xh * nl, hh = xh * nh;
  const uint64_t mid = (ll >> 32) + (lh & 0xffffffffu) + (hl & 0xffffffffu);
  *low = (mid << 32) | (ll & 0xffffffffu);
  *high = hh + (lh >> 32) + (hl >> 32) + (mid >> 32);
#endif
}

}  // namespace

Random::Random(int64_t seed) {
  // Four outputs of SplitMix64 are never all zero, the one state xoshiro
  // cannot leave.
  uint64_t sm = static_cast<uint64_t>(seed);
  for (uint64_t& word : s_) word = splitMix64(&sm);
}

uint64_t Random::Next() {
  const uint64_t result = rotl(s_[1] * 5, 7) * 9;
  const uint64_t t = s_[1] << 17;
  s_[2] ^= s_[0];
  s_[3] ^= s_[1];
  s_[1] ^= s_[2];
  s_[0] ^= s_[3];
  s_[2] ^= t;
  s_[3] = rotl(s_[3], 45);
  return result;
}

uint64_t Random::Below(uint64_t n) {
  if (n == 0) return 0;
  uint64_t high, low;
  multiply(Next(), n, &high, &low);
  if (low < n) {
    // Rejecting the low products below 2^64 mod n leaves every result with
    // exactly floor(2^64 / n) accepted inputs.
    const uint64_t threshold = (0 - n) % n;
    while (low < threshold) multiply(Next(), n, &high, &low);
  }
  return high;
}

}  // namespace kelo
