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
  uint64_t Next();

  // A uniform integer in [0, n) for n >= 1; Below(1) is 0 but still advances
  // the sequence. n == 0 has no values: it returns 0 and draws nothing.
  uint64_t Below(uint64_t n);

 private:
  uint64_t s_[4];
};

}  // namespace kelo

#endif  // SERVER_LYRIC_RANDOM_H_
