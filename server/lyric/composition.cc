#include <algorithm>
#include <cstdint>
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

std::shared_ptr<const SongTexts> Lyric::pickText(int numLines, size_t* text,
                                                 std::vector<uint32_t>* positions) {
  const auto wanted = static_cast<size_t>(numLines);
  if (MaxId < 0 || texts_ == nullptr) return nullptr;
  // Computed unsigned: MaxId + 1 would overflow at INT64_MAX.
  const uint64_t songCount = static_cast<uint64_t>(MaxId) + 1;
  // Texts that are kept come prepared; otherwise only the chosen one of the
  // texts read is worth preparing.
  const bool keeps = texts_->KeepsPrepared();
  std::vector<LyricText> candidates;
  for (int retry = 0; retry < kMaxTries; ++retry) {
    const auto n = static_cast<int64_t>(rng_.Below(songCount));
    std::shared_ptr<const SongTexts> song;
    if (keeps) {
      song = texts_->Prepared(n);
      if (song == nullptr) continue;
      *text = rng_.Below(song->Texts.size());
    } else {
      texts_->Read(n, &candidates);
      if (candidates.empty()) continue;
      const size_t drawn = rng_.Below(candidates.size());
      if (drawn != 0) candidates[0] = std::move(candidates[drawn]);
      candidates.resize(1);
      song = PrepareSongTexts(n, candidates);
      *text = 0;
    }
    const SongTexts::Text& chosen = song->Texts[*text];
    const size_t length = chosen.Size();
    if (length * 2 < wanted) continue;

    // Positions in the text's line list stand in for the records, so that a
    // pick touches only the records it returns.
    positions->clear();
    for (size_t i = 0; i < length; ++i) positions->push_back(static_cast<uint32_t>(i));
    while (positions->size() < wanted) {
      positions->push_back(static_cast<uint32_t>(rng_.Below(length)));
    }
    for (size_t i = 0; i < positions->size(); ++i) {
      std::swap((*positions)[i], (*positions)[rng_.Below(i + 1)]);
    }
    return song;
  }
  return nullptr;
}

std::vector<std::shared_ptr<const LyricLine>> Lyric::selectLeadingLines(int numLines,
                                                                        size_t count) {
  numLines = std::max(numLines, 1);
  thread_local std::vector<uint32_t> positions;
  size_t text = 0;
  std::shared_ptr<const SongTexts> song = pickText(numLines, &text, &positions);
  if (song == nullptr) return fallbackLines(numLines);
  const SongTexts::Text& chosen = song->Texts[text];
  count = std::min(count, positions.size());
  std::vector<std::shared_ptr<const LyricLine>> lines;
  lines.reserve(count);
  for (size_t i = 0; i < count; ++i) lines.push_back(chosen.Line(positions[i]));
  return lines;
}

std::vector<std::shared_ptr<const LyricLine>> Lyric::selectLinesFromLyric(int numLines) {
  return selectLeadingLines(numLines, SIZE_MAX);
}

std::shared_ptr<const LyricLine> Lyric::selectOneLineFromLyric() {
  thread_local std::vector<uint32_t> positions;
  size_t text = 0;
  std::shared_ptr<const SongTexts> song = pickText(1, &text, &positions);
  if (song == nullptr) return fallbackLines(1).front();
  return song->Texts[text].Line(positions.front());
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
    // Only the pair is used; the rest of the shuffled text is never built.
    catches = selectLeadingLines(2, 2);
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
