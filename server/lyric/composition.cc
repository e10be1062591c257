#include <algorithm>
#include <string_view>
#include <utility>

#include "server/lyric/lyric.h"
#include "text/utf8.h"

namespace kelo {
namespace {

constexpr int kMaxTries = 100;

// The six stanza shapes, indexed by the shape draw. One character per entry
// of Body, top to bottom: 'L' a line from a fresh one-line pick, '-' a blank
// line, 'C' the catch line, '1' and '2' the first and second line of the
// catch pair.
constexpr std::string_view kShapes[] = {
    "LL-LL-LLL-LLL",   // 0: no catch
    "LLLL-CL-CL",      // 1: catch line
    "LLLL-1L2L-1L2L",  // 2: catch pair
    "LL-1L2L",         // 3: catch pair
    "1L2L-LL-1L2L",    // 4: catch pair
    "LL",              // 5: no catch
};

std::vector<std::shared_ptr<const LyricLine>> fallbackLines(int numLines) {
  std::vector<std::shared_ptr<const LyricLine>> lines;
  for (int i = 0; i < numLines; ++i) {
    lines.push_back(std::make_shared<const LyricLine>(LyricLine{nullptr, nullptr, kFallbackLine}));
  }
  return lines;
}

}  // namespace

std::vector<std::shared_ptr<const LyricLine>> Lyric::selectLinesFromLyric(int numLines) {
  numLines = std::max(numLines, 1);
  const auto wanted = static_cast<size_t>(numLines);
  if (MaxId < 0 || texts_ == nullptr) return fallbackLines(numLines);
  // Computed unsigned: MaxId + 1 would overflow at INT64_MAX.
  const uint64_t songCount = static_cast<uint64_t>(MaxId) + 1;
  std::vector<LyricText> candidates;
  std::vector<std::string_view> usable;
  for (int retry = 0; retry < kMaxTries; ++retry) {
    const auto n = static_cast<int64_t>(rng_.Below(songCount));
    texts_->Read(n, &candidates);
    if (candidates.empty()) continue;
    const LyricText& chosen = candidates[rng_.Below(candidates.size())];

    usable.clear();
    for (std::string_view piece : chosen.Text->GetLines()) {
      std::string_view body = TrimWhiteSpace(piece);
      if (!body.empty()) usable.push_back(body);
    }
    const size_t length = usable.size();
    if (length * 2 < wanted) continue;

    std::vector<std::shared_ptr<const LyricLine>> lines;
    lines.reserve(std::max(length, wanted));
    for (std::string_view body : usable) {
      lines.push_back(std::make_shared<const LyricLine>(
          LyricLine{chosen.Text, std::make_shared<const LyricSource>(LyricSource{n, chosen.Title}),
                    std::string(body)}));
    }
    while (lines.size() < wanted) lines.push_back(lines[rng_.Below(length)]);
    for (size_t i = 0; i < lines.size(); ++i) std::swap(lines[i], lines[rng_.Below(i + 1)]);
    return lines;
  }
  return fallbackLines(numLines);
}

std::shared_ptr<const LyricLine> Lyric::selectOneLineFromLyric() {
  return selectLinesFromLyric(1).front();
}

std::vector<std::shared_ptr<const LyricLine>> Lyric::generateLyric() {
  rng_ = Random(Seed);
  std::vector<std::shared_ptr<const LyricLine>> lines;
  const std::string_view shape = kShapes[rng_.Below(std::size(kShapes))];

  // The catch is picked before any position is filled, even where it first
  // appears below several text lines: the draw order names the lyric.
  std::shared_ptr<const LyricLine> catchLine;
  std::vector<std::shared_ptr<const LyricLine>> catches;
  if (shape.find('C') != std::string_view::npos) {
    catchLine = selectOneLineFromLyric();
  } else if (shape.find('1') != std::string_view::npos) {
    catches = selectLinesFromLyric(2);
  }

  lines.reserve(shape.size());
  for (char kind : shape) {
    switch (kind) {
      case 'L':
        lines.push_back(selectOneLineFromLyric());
        break;
      case '-':
        lines.push_back(nullptr);
        break;
      case 'C':
        lines.push_back(catchLine);
        break;
      case '1':
        lines.push_back(catches[0]);
        break;
      case '2':
        lines.push_back(catches[1]);
        break;
    }
  }
  return lines;
}

std::unique_ptr<Lyric> NewLyric(vesk::Vesk* df, int64_t seed, LyricTexts* texts) {
  int64_t maxId = 0;
  if (vesk::Error err = df->GetLocalMaxId(&maxId)) throw LyricError(err);
  if (maxId == 0) throw LyricError(vesk::Error::New(kInvalidLocalMaxId));
  auto lyric = std::make_unique<Lyric>();
  lyric->MaxId = maxId;
  lyric->Seed = seed;
  lyric->df_ = df;
  lyric->texts_ = texts;
  lyric->Body = lyric->generateLyric();
  lyric->texts_ = nullptr;
  return lyric;
}

std::unique_ptr<Lyric> NewLyric(vesk::Vesk* df, int64_t seed) {
  ArchiveLyricTexts texts(df);
  return NewLyric(df, seed, &texts);
}

}  // namespace kelo
