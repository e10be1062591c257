// The order of a pick's lines: positions in a text's lines, which stand for
// the lines themselves so that a pick touches only the lines it returns.
// Which draws are made, and in what order, is part of what names a lyric.
//
// Thread-safety: pure functions of the generator they are given.
#ifndef SERVER_LYRIC_SHUFFLE_H_
#define SERVER_LYRIC_SHUFFLE_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "server/lyric/random.h"

namespace kelo {

// Sets *positions to every line of a text of `length` lines once, then
// repeats drawn in [0, length) up to `wanted` entries, all shuffled by
// Fisher-Yates from the front. Needs length >= 1 and length * 2 >= wanted.
void ShufflePositions(Random& rng, size_t length, size_t wanted, std::vector<uint32_t>* positions);

// Writes to out[0..count) the first `count` entries that ShufflePositions
// gives for the same arguments, making exactly its draws, in O(1) memory
// beyond the repeats. Needs what ShufflePositions needs, and count <=
// wanted.
void LeadingPositions(Random& rng, size_t length, size_t wanted, size_t count, uint32_t* out);

}  // namespace kelo

#endif  // SERVER_LYRIC_SHUFFLE_H_
