// The composer's pseudo-random generator.
//
// A seed must give the same lyric on every build, compiler, standard library
// and machine, now and after upgrades, so the generator and its bounded draw
// are written out here rather than taken from <random>, whose distributions
// leave their sequences to the library:
//   state  = four SplitMix64 outputs from the seed's two's-complement bits
//   Next   = xoshiro256** (Blackman and Vigna, 2018)
//   Below  = Lemire's multiply-and-reject bounded draw on Next, which is
//            exactly uniform and always takes at least one output
// Changing any of this changes which lyric every existing seed names.
//
// Thread-safety: none; a generator belongs to one lyric, used by one thread.
#ifndef SERVER_LYRIC_RANDOM_H_
#define SERVER_LYRIC_RANDOM_H_

#include <cstdint>

namespace kelo {

class Random {
 public:
  explicit Random(int64_t seed = 0);

  // The next 64 bits of the sequence.
  uint64_t Next() {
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

  // A uniform integer in [0, n) for n >= 1; Below(1) is 0 but still advances
  // the sequence. n == 0 has no values: it returns 0 and draws nothing.
  // Inline: a lyric makes hundreds of draws, most of them in shuffles.
  uint64_t Below(uint64_t n) {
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

 private:
  static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

  // The full 128-bit product x * n, as its high and low halves.
  static void multiply(uint64_t x, uint64_t n, uint64_t* high, uint64_t* low) {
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

  uint64_t s_[4];
};

}  // namespace kelo

#endif  // SERVER_LYRIC_RANDOM_H_
