// The share card of a lyric: a 1200x630 PNG with the lyric set vertically,
// columns from right to left as the page's vertical view sets it (or in rows
// when it is mostly not Japanese, or holds emoji), on the page's paper and
// ink colours, with the site's name and the seed.
//
// Text goes through Pango (HarfBuzz shaping, fontconfig fallback) onto a
// Cairo image; vertical setting is Pango's gravity, so upright CJK, sideways
// Latin and rotated punctuation come from the fonts' own vertical forms.
//
// Thread-safety: RenderCard may be called from any number of threads at
// once; each thread keeps a font map of its own (Pango's default per thread).
#ifndef SERVER_CARD_CARD_RENDERER_H_
#define SERVER_CARD_CARD_RENDERER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kelo::card {

// The most characters of a lyric that are laid out; far more than the card
// holds, so the cut that shows is always Pango's, and a line of megabytes
// costs no more than this.
inline constexpr size_t kMaxCardRunes = 800;

// The PNG of the card for the lyric of `seed` whose Lyric::String() is
// `lyricText`. Any text renders inside the card: what does not fit ends in a
// visible "…"; invalid UTF-8 becomes U+FFFD and control characters spaces.
// The same arguments give the same bytes with the same fonts and libraries.
// Returns an empty string only when Cairo fails (out of memory).
std::string RenderCard(int64_t seed, std::string_view lyricText);

}  // namespace kelo::card

#endif  // SERVER_CARD_CARD_RENDERER_H_
