// Store keys of the archive. Numbers are written in decimal with no leading
// zeros and a minus sign when negative.
#ifndef VESK_INTERNAL_KEYS_H_
#define VESK_INTERNAL_KEYS_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace vesk::internal {

inline constexpr std::string_view kLocalMaxIdKey = "local-max-id";

// "no<n>": the song record of song n.
std::string SongKey(int64_t n);

// "no<n>-lyric<p>": the lyric record of the entry at position p of song n.
std::string LyricKey(int64_t n, int64_t p);

}  // namespace vesk::internal

#endif  // VESK_INTERNAL_KEYS_H_
