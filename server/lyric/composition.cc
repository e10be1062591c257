#include <algorithm>
#include <cstdint>
#include <string_view>
#include <utility>

#include "server/lyric/lyric.h"
#include "server/lyric/shuffle.h"
#include "text/utf8.h"

namespace kelo {
namespace {

constexpr int kMaxTries = 100;

// The six stanza shapes, indexed by the shape draw. One character per entry
// of Body, top to bottom: 'L' a line from a fresh one-line pick, '-' a blank
// line, 'C' the catch line, '1' and '2' the first and second line of the
// catch pair. A catch is the hook of the lyric: one line (or a pair) drawn
// once and then repeated at each of its positions, as a chorus repeats.
constexpr std::string_view kShapes[] = {
    "LL-LL-LLL-LLL",   // 0: no catch
    "LLLL-CL-CL",      // 1: catch line
    "LLLL-1L2L-1L2L",  // 2: catch pair
    "LL-1L2L",         // 3: catch pair
    "1L2L-LL-1L2L",    // 4: catch pair
    "LL",              // 5: no catch
};

}  // namespace

const SongTexts* Lyric::pickText(int numLines, uint32_t* text, size_t* length) {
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
      PickedSong pick = texts_->Pick(n);
      if (texts_->GaveUp()) return nullptr;
      if (!pick.Yields()) continue;
      if (pick.Texts() != nullptr) {
        pick.Texts()->PrefetchTexts();
        // Taken after the song: the seam starts handing out songs without a
        // share only once it keeps them all for good.
        if (pick.Texts().use_count() == 0 && keepAlive_ == nullptr) {
          keepAlive_ = texts_->KeepAlive();
        }
      }
      *text = static_cast<uint32_t>(rng_.Below(pick.TextCount()));
      *length = pick.LineCount(*text);
      if (*length * 2 < wanted) continue;
      // A song known by its outline reads the drawn text only now.
      song = std::move(pick).TakeText(text);
      if (song == nullptr) continue;
    } else {
      texts_->Read(n, &candidates);
      if (texts_->GaveUp()) return nullptr;
      if (candidates.empty()) continue;
      const size_t drawn = rng_.Below(candidates.size());
      if (drawn != 0) candidates[0] = std::move(candidates[drawn]);
      candidates.resize(1);
      song = SongTexts::Make(n, candidates);
      if (song == nullptr) continue;
      *text = 0;
      *length = song->LineCount(0);
    }
    if (*length * 2 < wanted) continue;
    songs_.push_back(std::move(song));
    return songs_.back().get();
  }
  return nullptr;
}

void Lyric::selectLeadingLines(int numLines, size_t count, LyricLine* out) {
  numLines = std::max(numLines, 1);
  uint32_t text = 0;
  size_t length = 0;
  const SongTexts* song = pickText(numLines, &text, &length);
  uint32_t positions[2];
  if (song != nullptr) {
    LeadingPositions(rng_, length, static_cast<size_t>(numLines), count, positions);
  }
  for (size_t i = 0; i < count; ++i) {
    out[i] = song != nullptr ? LyricLine(song, text, positions[i]) : LyricLine::Fallback();
  }
}

std::vector<LyricLine> Lyric::selectLinesFromLyric(int numLines) {
  numLines = std::max(numLines, 1);
  uint32_t text = 0;
  size_t length = 0;
  const SongTexts* song = pickText(numLines, &text, &length);
  if (song == nullptr)
    return std::vector<LyricLine>(static_cast<size_t>(numLines), LyricLine::Fallback());
  std::vector<uint32_t> positions;
  ShufflePositions(rng_, length, static_cast<size_t>(numLines), &positions);
  std::vector<LyricLine> lines;
  lines.reserve(positions.size());
  for (uint32_t position : positions) lines.emplace_back(song, text, position);
  return lines;
}

LyricLine Lyric::selectOneLineFromLyric() {
  LyricLine line = LyricLine::Fallback();
  selectLeadingLines(1, 1, &line);
  return line;
}

void Lyric::generateLyric() {
  rng_ = Random(Seed);
  const std::string_view shape = kShapes[rng_.Below(std::size(kShapes))];

  // The catch is picked before any position is filled, even where it first
  // appears below several text lines: the draw order names the lyric.
  LyricLine catches[2] = {LyricLine::Fallback(), LyricLine::Fallback()};
  const bool catchLine = shape.find('C') != std::string_view::npos;
  const bool catchPair = shape.find('1') != std::string_view::npos;
  songs_.reserve(static_cast<size_t>(std::count(shape.begin(), shape.end(), 'L')) + 1);
  if (catchLine) {
    catches[0] = selectOneLineFromLyric();
  } else if (catchPair) {
    // Only the pair is used; the rest of the shuffled text is never built.
    selectLeadingLines(2, 2, catches);
  }

  Body.reserve(shape.size());
  for (char kind : shape) {
    switch (kind) {
      case 'L':
        Body.push_back(selectOneLineFromLyric());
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

std::unique_ptr<Lyric> NewLyric(vesk::Vesk* df, int64_t seed, LyricTexts* texts) {
  int64_t maxId = 0;
  if (base::Error err = df->GetLocalMaxId(&maxId)) throw LyricError(err);
  if (maxId == 0) throw LyricError(base::Error::New(kInvalidLocalMaxId));
  return NewLyric(maxId, seed, texts);
}

std::unique_ptr<Lyric> NewLyric(int64_t maxId, int64_t seed, LyricTexts* texts) {
  auto lyric = std::make_unique<Lyric>();
  lyric->MaxId = maxId;
  lyric->Seed = seed;
  lyric->texts_ = texts;
  lyric->generateLyric();
  lyric->texts_ = nullptr;
  return lyric;
}

std::unique_ptr<Lyric> NewLyric(vesk::Vesk* df, int64_t seed) {
  ArchiveLyricTexts texts(df);
  return NewLyric(df, seed, &texts);
}

}  // namespace kelo
