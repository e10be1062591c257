// Reading a lyric seed from the text of the request parameter `r`.
#ifndef SERVER_HANDLERS_SEED_SCAN_H_
#define SERVER_HANDLERS_SEED_SCAN_H_

#include <cstdint>
#include <string_view>

namespace kelo {

// Scans `text` as one decimal integer, the way a "%d" conversion does:
// leading white space is skipped (a line feed there fails the scan), then one
// optional "+" or "-", then the longest run of at least one digit 0-9, which
// must fit a signed 64-bit integer; whatever follows the digits is ignored.
// Returns true and sets *seed on success; returns false and leaves *seed
// untouched otherwise.
bool ScanSeed(std::string_view text, int64_t* seed);

}  // namespace kelo

#endif  // SERVER_HANDLERS_SEED_SCAN_H_
