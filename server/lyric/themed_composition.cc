/*
 * Composes a themed lyric by walking a shape string, each character adding one entry to Body.
 * NewThemedLyric checks the archive's maximum id and fills the lyric's fields, then
 * generateThemedLyric makes the draws. Adding, dropping or reordering a draw changes the lyric a
 * seed gives.
 */
#include <string_view>

#include "server/lyric/themed_lyric.h"

namespace kelo {
namespace {

// The shapes of composition.cc, in the same order and notation.
constexpr std::string_view kThemedShapes[] = {
    "LL-LL-LLL-LLL", "LLLL-CL-CL", "LLLL-1L2L-1L2L", "LL-1L2L", "1L2L-LL-1L2L", "LL",
};

}  // namespace

void Lyric::generateThemedLyric(const ThemeIndex& index, const ThemeLines& lines) {
  rng_ = Random(Seed);
  const std::string_view shape = kThemedShapes[rng_.Below(std::size(kThemedShapes))];
  auto lineOf = [&](uint32_t n) {
    const ThemeLine where = index.Locate(n);
    return LyricLine(where.song, where.text, where.line);
  };
  auto themePick = [&] { return lines[rng_.Below(lines.size())]; };
  auto textPick = [&] {
    const ThemeLine where = index.Locate(themePick());
    return LyricLine(where.song, where.text,
                     static_cast<uint32_t>(rng_.Below(where.song->LineCount(where.text))));
  };

  // These placeholders never reach Body: a shape without C or 1 has no 2 either.
  LyricLine catches[2] = {LyricLine::Fallback(), LyricLine::Fallback()};
  if (shape.find('C') != std::string_view::npos) {
    catches[0] = lineOf(themePick());
  } else if (shape.find('1') != std::string_view::npos) {
    const uint32_t first = themePick();
    const ThemeLine where = index.Locate(first);
    catches[0] = LyricLine(where.song, where.text, where.line);
    // Bounds the theme lines within the picked text: if lines is {12, 41, 45, 60} and the text's 8
    // lines start at 40, from is 1 and to is 3. The first pick lies in that range, so the draw
    // below is never over zero.
    const size_t from = lines.LowerBound(where.textFirst);
    const size_t to = lines.LowerBound(where.textFirst + where.song->LineCount(where.text));
    catches[1] = lineOf(lines[from + rng_.Below(to - from)]);
  }

  Body.reserve(shape.size());
  for (size_t i = 0; i < shape.size(); ++i) {
    switch (shape[i]) {
      case 'L':
        // Testing i == 0 first keeps shape[i - 1] in bounds. In "LL-1L2L" index 0 is a theme pick;
        // 1, 4 and 6 are text picks.
        Body.push_back(i == 0 || shape[i - 1] == '-' ? lineOf(themePick()) : textPick());
        break;
      case '-':
        Body.push_back(LyricLine::Blank());
        break;
      case 'C':
      case '1':
        Body.push_back(catches[0]);
        break;
      case '2':
        Body.push_back(catches[1]);
        break;
    }
  }
}

std::unique_ptr<Lyric> NewThemedLyric(vesk::Vesk* df, int64_t seed, std::string theme,
                                      const ThemeIndex& index, const ThemeLines& lines) {
  int64_t maxId = 0;
  if (base::Error err = df->GetLocalMaxId(&maxId)) throw LyricError(err);
  if (maxId == 0) throw LyricError(base::Error::New(kInvalidLocalMaxId));
  auto lyric = std::make_unique<Lyric>();
  lyric->MaxId = maxId;
  lyric->Seed = seed;
  lyric->Theme = std::move(theme);
  lyric->keepAlive_ = index.KeepAlive();
  // Seed must be set by now, as the generator restarts from it.
  lyric->generateThemedLyric(index, lines);
  return lyric;
}

}  // namespace kelo
