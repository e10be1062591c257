// Themed lyrics: a lyric whose lines come from the lyric texts that hold a
// theme, and whose leading lines hold it.
//
// The draws, all from the lyric's own generator restarted from its seed, in
// this order, over M, the theme's lines (ThemeIndex::Find, ascending line
// numbers, at least one):
//   1. the shape: a draw below 6, naming the same six shapes as unthemed
//      lyrics, with the same stanzas and blank lines;
//   2. the catch, where the shape has one, before any position is filled:
//      - a catch line: a theme pick;
//      - a catch pair: a theme pick gives K1; then a draw below c, the number
//        of M's lines in K1's text, gives K2 as that one of them (K2 is K1
//        where the text holds the theme once, as a pick repeats lines);
//   3. each text position from top to bottom:
//      - the first line of a stanza: a theme pick;
//      - any other: a text pick.
// A theme pick is a draw below |M|: that line of M. A text pick is a theme
// pick, naming a text that holds the theme, then a draw below that text's
// number of lines: that line of it, which may or may not hold the theme.
// So the catch and every stanza's first line hold the theme, every line
// comes from a text that holds it, and lines repeat where M is short. A seed
// and a theme on an unchanged archive, indexed whole, give the same lyric
// on every build and machine: M depends on the archive and the folding
// alone, and each draw on the generator alone.
//
// Thread-safety: as NewLyric.
#ifndef SERVER_LYRIC_THEMED_LYRIC_H_
#define SERVER_LYRIC_THEMED_LYRIC_H_

#include <cstdint>
#include <memory>
#include <string>

#include "server/lyric/lyric.h"
#include "server/lyric/theme_index.h"
#include "vesk/vesk.h"

namespace kelo {

// Composes the lyric of `seed` on the theme whose lines are `lines` (not
// empty) in `index`, its Theme set to `theme` (as the reader gave it). Reads
// MaxId as NewLyric does and raises what it raises. `df` and `index` are
// not owned; the lyric keeps the blocks it names alive.
std::unique_ptr<Lyric> NewThemedLyric(vesk::Vesk* df, int64_t seed, std::string theme,
                                      const ThemeIndex& index, const ThemeLines& lines);

}  // namespace kelo

#endif  // SERVER_LYRIC_THEMED_LYRIC_H_
