// The generator task's source of lyric seeds.
#ifndef SERVER_LYRIC_SEED_SOURCE_H_
#define SERVER_LYRIC_SEED_SOURCE_H_

#include <cstdint>

namespace kelo {

// splitmix64 (Steele, Lea and Flood, "Fast splittable pseudorandom number
// generators", 2014): a 64-bit state advanced by a fixed odd constant and
// mixed into each output; every 64-bit seed gives a full-period sequence of
// uniformly distributed outputs. Seeds are not meant to be reproducible from
// run to run (the generator is seeded from the clock), only uniform.
//
// Thread-safety: none; one SeedSource belongs to one thread.
class SeedSource {
 public:
  explicit SeedSource(uint64_t seed) : state_(seed) {}

  // The next 64 bits of the sequence.
  uint64_t Next64() {
    uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }

  // A uniform non-negative 63-bit seed, 0 to 2^63 - 1: the top 63 bits of
  // Next64.
  int64_t NextSeed() { return static_cast<int64_t>(Next64() >> 1); }

 private:
  uint64_t state_;
};

// The current time as whole nanoseconds since 1970-01-01 00:00:00 UTC (the
// clock's seconds times 10^9 plus the nanoseconds within the second).
int64_t NowNanos();

}  // namespace kelo

#endif  // SERVER_LYRIC_SEED_SOURCE_H_
