// Themed lyrics at scale: over archives of 2,000, 20,000 and 100,000 songs
// (the largest with small pages; other counts as arguments, or
// $KELO_BENCH_SONGS alone for a smoke run), on one thread:
//   - the warm-up that fills a whole cache, then the theme index built from
//     it: their times and the ratio of both to the warm-up alone;
//   - the index's bytes against the cache's;
//   - theme lookups (ParseTheme and Find) of one-character themes, the
//     commonest kana among them, and of longer ones the first time and
//     again, as latency percentiles;
//   - themed composition plus JSON against unthemed composition plus JSON
//     through the same cache, over a mix of themes from common to rare,
//     for $KELO_SCALE_SECONDS each (default 3).
// The index is built on up to 4 threads, as the service builds it: pin the
// run to that many CPUs (taskset -c a-d) on a shared machine and compare medians of several runs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/archive_fixture.h"
#include "server/lyric/lyric.h"
#include "server/lyric/lyric_cache.h"
#include "server/lyric/theme_index.h"
#include "server/lyric/themed_lyric.h"
#include "text/theme_text.h"
#include "vesk/vesk.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// One-character themes, the fixture's commonest kana and a kanji among them.
const char* const kOneChar[] = {"の", "い", "あ", "ん", "雨", "君", "夜", "ア", "ー", "ナ"};
// Longer themes, from common pairs of kana to kanji words and themes that
// no line holds.
const char* const kLonger[] = {
    "いの",   "のい",   "あい",   "んの",       "かな",     "君の",     "夜空", "明日",
    "今日",   "雨の",   "星が",   "ラン",       "アイ",     "ナー",     "の夢", "心を",
    "光と",   "風の",   "愛し",   "夏の",       "恋を",     "あいう",   "の君", "夜の空",
    "明日の", "今日も", "君と僕", "雨の夜",     "ぬね",     "ゆめ",     "ドア", "虹",
    "love",   "ザ",     "ぎぐご", "さくら咲く", "明日明日", "ぬぬぬぬ",
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

double lookupMicros(const kelo::ThemeIndex& index, const char* theme, size_t* found) {
  const Clock::time_point start = Clock::now();
  std::string trimmed, folded, error;
  if (!kelo::ParseTheme(theme, &trimmed, &folded, &error)) std::abort();
  *found = index.Find(folded).size();
  return seconds(Clock::now() - start) * 1e6;
}

void run(int64_t songs, double limit) {
  std::unique_ptr<vesk::KVS> kvs = kelo::bench::OpenBenchArchiveOrExit(songs);
  vesk::Vesk df(std::move(kvs));
  int64_t maxId = 0;
  if (vesk::Error err = df.GetLocalMaxId(&maxId)) std::exit(1);
  kelo::ArchiveLyricTexts archive(&df);
  kelo::LyricCache cache(&archive, size_t{1} << 40, maxId + 1);

  // A first read of the archive, so that the warm-up measured below does not
  // pay for a cold disk; then the warm-up as the service runs it.
  {
    kelo::LyricCache cold(&archive, size_t{1} << 40, maxId + 1);
    cold.WarmUp(0, maxId);
  }
  const Clock::time_point start = Clock::now();
  cache.WarmUp(0, maxId);
  const double warm = seconds(Clock::now() - start);
  const Clock::time_point built = Clock::now();
  // On as many threads as the service takes (up to 4).
  const size_t threads = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 4);
  std::unique_ptr<kelo::ThemeIndex> index = kelo::ThemeIndex::Build(cache, maxId, threads);
  const double build = seconds(Clock::now() - built);
  const kelo::ThemeIndex::Stats is = index->stats();
  const kelo::LyricCache::Stats cs = cache.stats();

  std::printf(
      "%8lld  warm-up %.2f s, index %.2f s: %.2fx; cache %.1f MB, index %.1f MB: %.1f%%"
      " (%zu lines, %zu postings, %zu characters, %zu pairs with %zu postings)\n",
      static_cast<long long>(songs), warm, build, (warm + build) / warm,
      static_cast<double>(cs.bytes) / 1e6, static_cast<double>(is.bytes) / 1e6,
      100.0 * static_cast<double>(is.bytes) / static_cast<double>(cs.bytes), is.lines, is.postings,
      is.characters, is.pairs, is.pairPostings);

  // Lookups: one character, asked many times each.
  std::vector<double> one;
  size_t found = 0, most = 0;
  for (int round = 0; round < 2000; ++round) {
    for (const char* theme : kOneChar) {
      one.push_back(lookupMicros(*index, theme, &found));
      most = std::max(most, found);
    }
  }
  // Longer: the first time each (nothing asked before), then again. With
  // $KELO_THEME_ROUNDS above 1, each theme is asked first that many times,
  // the recent themes keeping nothing meanwhile.
  std::vector<double> first, again;
  double worstFirst = 0;
  const char* worstTheme = "";
  const char* roundsText = std::getenv("KELO_THEME_ROUNDS");
  const int rounds = roundsText != nullptr ? std::max(1, std::atoi(roundsText)) : 1;
  for (int r = 0; r < rounds; ++r) {
    index->SetRecentBytesForTesting(r + 1 < rounds ? 0 : kelo::ThemeIndex::kRecentBytes);
    for (const char* theme : kLonger) {
      const double t = lookupMicros(*index, theme, &found);
      first.push_back(t);
      if (t > worstFirst) {
        worstFirst = t;
        worstTheme = theme;
      }
    }
  }
  for (int round = 0; round < 500; ++round) {
    for (const char* theme : kLonger) again.push_back(lookupMicros(*index, theme, &found));
  }
  std::printf(
      "%8s  lookup us: one char p50 %.2f p99 %.2f (largest %zu lines); longer first"
      " p50 %.0f p99 %.0f max %.0f (%s), again p50 %.2f p99 %.2f\n",
      "", percentile(one, 0.5), percentile(one, 0.99), most, percentile(first, 0.5),
      percentile(first, 0.99), worstFirst, worstTheme, percentile(again, 0.5),
      percentile(again, 0.99));

  // Composition plus JSON: unthemed through the cache (the reference), then
  // themed over the mix of themes that some line holds.
  std::vector<std::pair<std::string, kelo::ThemeLines>> themes;
  auto add = [&](const char* theme) {
    std::string trimmed, folded, error;
    if (!kelo::ParseTheme(theme, &trimmed, &folded, &error)) std::abort();
    kelo::ThemeLines lines = index->Find(folded);
    if (!lines.empty()) themes.emplace_back(trimmed, lines);
  };
  for (const char* theme : kOneChar) add(theme);
  for (const char* theme : kLonger) add(theme);
  std::mt19937_64 seeds(1);
  std::string body;
  auto rate = [&](bool themed) {
    const Clock::time_point from = Clock::now();
    int64_t lyrics = 0;
    while (seconds(Clock::now() - from) < limit) {
      for (int i = 0; i < 64; ++i, ++lyrics) {
        const auto seed = static_cast<int64_t>(seeds() >> 1);
        std::unique_ptr<kelo::Lyric> lyric;
        if (themed) {
          const auto& [theme, lines] = themes[static_cast<size_t>(lyrics) % themes.size()];
          lyric = kelo::NewThemedLyric(&df, seed, theme, *index, lines);
        } else {
          lyric = kelo::NewLyric(&df, seed, &cache);
        }
        body.clear();
        lyric->AppendJSON(&body);
        if (body.empty()) std::abort();
      }
    }
    return static_cast<double>(lyrics) / seconds(Clock::now() - from);
  };
  const double plain = rate(false);
  const double themed = rate(true);
  std::printf("%8s  compose+JSON lyrics/s: unthemed %.0f, themed %.0f (%.2fx; %zu themes)\n", "",
              plain, themed, themed / plain, themes.size());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int64_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoll(argv[i], nullptr, 10));
  if (std::getenv("KELO_BENCH_SONGS") != nullptr) sizes = {kelo::bench::SongCount(60)};
  if (sizes.empty()) sizes = {2000, 20000, 100000};
  const char* limitText = std::getenv("KELO_SCALE_SECONDS");
  const double limit = limitText != nullptr ? std::strtod(limitText, nullptr) : 3;
  for (int64_t songs : sizes) run(songs, limit);
  return 0;
}
