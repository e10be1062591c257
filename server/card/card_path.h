// Where a lyric's share card lives: "/card/<seed>.png", the seed in its one
// canonical decimal form, spelled without percent escapes and with no query
// but the parameters a card knows, so that each card has exactly one address
// (and one entry in any cache keyed by it).
#ifndef SERVER_CARD_CARD_PATH_H_
#define SERVER_CARD_CARD_PATH_H_

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace kelo::card {

// The card's size in pixels: the large-image preview that link unfurlers ask
// for (1.91:1).
inline constexpr int kCardWidth = 1200;
inline constexpr int kCardHeight = 630;

inline constexpr char kCardPrefix[] = "/card/";
inline constexpr char kCardContentType[] = "image/png";

// "/card/<seed>.png".
std::string CardPath(int64_t seed);

// The seed of a card path, when `path` is exactly CardPath(seed) for some
// seed: true and *seed set. Anything else (a "+", leading zeros, "-0", a
// number beyond 64 bits, another suffix) is false with *seed untouched.
bool ParseCardPath(std::string_view path, int64_t* seed);

// The query parameters a card's address may carry, by name: a themed
// lyric's theme, whose one spelling the card handler checks.
inline constexpr std::array<std::string_view, 1> kCardParameters = {"q"};

// Whether `rawQuery` (still encoded) is one a card's address may carry:
// empty, or parameters "name=value" joined by "&" whose names, as sent,
// are in kCardParameters, each at most once. Any other query gives the same
// card another address, so it is refused.
bool CardQueryAllowed(std::string_view rawQuery);

}  // namespace kelo::card

#endif  // SERVER_CARD_CARD_PATH_H_
