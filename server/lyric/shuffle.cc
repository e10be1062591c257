#include "server/lyric/shuffle.h"

#include <algorithm>
#include <utility>

namespace kelo {

namespace {

// rng.Below(bound), for a bound that steps by one from draw to draw. Seeing
// it step, g++ carried the bound into the draw's 128-bit product as a
// 128-bit count, which cost the long loop below a third more instructions;
// the empty asm hides where the bound came from.
inline uint64_t belowSteppingBound(Random& rng, uint64_t bound) {
#if defined(__GNUC__)
  asm("" : "+r"(bound));
#endif
  return rng.Below(bound);
}

}  // namespace

// Positions in a text's lines stand for the lines themselves, so that a pick
// touches only the lines it returns: every line once, then repeats drawn to
// fill up to `wanted`, then a Fisher-Yates shuffle of them all.
void ShufflePositions(Random& generator, size_t length, size_t wanted,
                      std::vector<uint32_t>* positions) {
  // A copy, as in LeadingPositions below.
  Random rng = generator;
  positions->clear();
  for (size_t i = 0; i < length; ++i) positions->push_back(static_cast<uint32_t>(i));
  while (positions->size() < wanted) positions->push_back(static_cast<uint32_t>(rng.Below(length)));
  for (size_t i = 0; i < positions->size(); ++i) {
    std::swap((*positions)[i], (*positions)[rng.Below(i + 1)]);
  }
  generator = rng;
}

// The first `count` positions that ShufflePositions would give, making the
// very same draws, without the positions themselves: step i of the shuffle
// takes position i where every earlier step left it, its starting value, so
// once i is past the first `count`, step i changes one of them only when it
// draws its index, and then to position i's starting value.
void LeadingPositions(Random& generator, size_t length, size_t wanted, size_t count,
                      uint32_t* out) {
  // Drawn from a copy, put back at the end: the compiler cannot tell the
  // caller's generator from the positions written, and would store and load
  // its state around every draw of the long loop below.
  Random rng = generator;
  // Fill-up repeats are drawn before the shuffle; there are fewer than
  // `length` of them, as a pick needs length * 2 >= wanted.
  thread_local std::vector<uint32_t> repeats;
  repeats.clear();
  for (size_t i = length; i < wanted; ++i)
    repeats.push_back(static_cast<uint32_t>(rng.Below(length)));
  const size_t total = std::max(length, wanted);
  auto start = [&](size_t i) {
    return i < length ? static_cast<uint32_t>(i) : repeats[i - length];
  };
  // The leading positions, and one spare slot past them that takes every
  // later step drawing an index beyond them: each step then stores without
  // a branch. Which steps land among the first few is a coin the branch
  // predictor lost several times a text, and those misses were a third of
  // the loop's time.
  thread_local std::vector<uint32_t> leading;
  leading.resize(count + 1);
  uint32_t* const kept = leading.data();
  for (size_t i = 0; i < count; ++i) {
    kept[i] = start(i);
    std::swap(kept[i], kept[belowSteppingBound(rng, i + 1)]);
  }
  for (size_t i = count; i < total; ++i) {
    const uint64_t j = belowSteppingBound(rng, i + 1);
    kept[std::min<uint64_t>(j, count)] = start(i);
  }
  std::copy(kept, kept + count, out);
  generator = rng;
}

}  // namespace kelo
