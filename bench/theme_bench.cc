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
// "zipf N" in place of a count measures an archive of N songs whose lines
// draw their characters from a Zipf distribution over 3,000 characters, as
// running text does, written to a temporary store first; its longer themes
// are pieces of its own lines. $KELO_THEME_ROUNDS asks each longer theme
// first that many times (default 1), for percentiles over more than one
// lookup a theme. The index is built, and a long theme's candidates are
// checked, on up to 4 threads, as the service does: pin the run to that
// many CPUs (taskset -c a-d) on a shared machine and compare medians of
// several runs.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "bench/archive_fixture.h"
#include "server/lyric/lyric.h"
#include "server/lyric/lyric_cache.h"
#include "server/lyric/theme_index.h"
#include "server/lyric/themed_lyric.h"
#include "store/leveldb_adapter.h"
#include "text/theme_text.h"
#include "vesk/song.h"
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

struct Themes {
  std::vector<std::string> one, longer;
};

Themes benchThemes() {
  Themes t;
  t.one.assign(std::begin(kOneChar), std::end(kOneChar));
  t.longer.assign(std::begin(kLonger), std::end(kLonger));
  return t;
}

void run(const char* label, int64_t songs, std::unique_ptr<vesk::KVS> kvs,
         const std::function<Themes(const kelo::ThemeIndex&)>& pick, double limit) {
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

  const Themes named = pick(*index);
  std::printf(
      "%s%8lld  warm-up %.2f s, index %.2f s: %.2fx; cache %.1f MB, index %.1f MB: %.1f%%"
      " (%zu lines, %zu postings, %zu characters, %zu pairs with %zu postings)\n",
      label, static_cast<long long>(songs), warm, build, (warm + build) / warm,
      static_cast<double>(cs.bytes) / 1e6, static_cast<double>(is.bytes) / 1e6,
      100.0 * static_cast<double>(is.bytes) / static_cast<double>(cs.bytes), is.lines, is.postings,
      is.characters, is.pairs, is.pairPostings);

  // Lookups: one character, asked many times each.
  std::vector<double> one;
  size_t found = 0, most = 0;
  for (int round = 0; round < 2000; ++round) {
    for (const std::string& theme : named.one) {
      one.push_back(lookupMicros(*index, theme.c_str(), &found));
      most = std::max(most, found);
    }
  }
  // Longer: the first time each (nothing asked before), then again. With
  // $KELO_THEME_ROUNDS above 1, each theme is asked first that many times,
  // the recent themes keeping nothing meanwhile.
  std::vector<double> first, again;
  double worstFirst = 0;
  std::string worstTheme;
  const char* roundsText = std::getenv("KELO_THEME_ROUNDS");
  const int rounds = roundsText != nullptr ? std::max(1, std::atoi(roundsText)) : 1;
  std::map<std::string, std::vector<double>> byTheme;
  for (int r = 0; r < rounds; ++r) {
    index->SetRecentBytesForTesting(r + 1 < rounds ? 0 : kelo::ThemeIndex::kRecentBytes);
    for (const std::string& theme : named.longer) {
      const double t = lookupMicros(*index, theme.c_str(), &found);
      first.push_back(t);
      byTheme[theme].push_back(t);
      if (t > worstFirst) {
        worstFirst = t;
        worstTheme = theme;
      }
    }
  }
  for (int round = 0; round < 500; ++round) {
    for (const std::string& theme : named.longer) {
      again.push_back(lookupMicros(*index, theme.c_str(), &found));
    }
  }
  std::printf(
      "%s%8s  lookup us: one char p50 %.2f p99 %.2f (largest %zu lines); longer first"
      " p50 %.0f p99 %.0f max %.0f (%s), again p50 %.2f p99 %.2f\n",
      label, "", percentile(one, 0.5), percentile(one, 0.99), most, percentile(first, 0.5),
      percentile(first, 0.99), worstFirst, worstTheme.c_str(), percentile(again, 0.5),
      percentile(again, 0.99));
  // The themes whose median first lookup is over 20 ms.
  std::string slow;
  for (const auto& [theme, times] : byTheme) {
    const double median = percentile(times, 0.5);
    if (median > 20000)
      slow += " " + theme + " " + std::to_string(std::lround(median / 1000)) + " ms";
  }
  if (!slow.empty()) std::printf("%s%8s  first lookups over 20 ms:%s\n", label, "", slow.c_str());

  // Composition plus JSON: unthemed through the cache (the reference), then
  // themed over the mix of themes that some line holds.
  std::vector<std::pair<std::string, kelo::ThemeLines>> themes;
  auto add = [&](const std::string& theme) {
    std::string trimmed, folded, error;
    if (!kelo::ParseTheme(theme, &trimmed, &folded, &error)) std::abort();
    kelo::ThemeLines lines = index->Find(folded);
    if (!lines.empty()) themes.emplace_back(trimmed, lines);
  };
  for (const std::string& theme : named.one) add(theme);
  for (const std::string& theme : named.longer) add(theme);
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
  std::printf("%s%8s  compose+JSON lyrics/s: unthemed %.0f, themed %.0f (%.2fx; %zu themes)\n",
              label, "", plain, themed, themed / plain, themes.size());
  std::fflush(stdout);
}

// An archive whose lines draw their characters from a Zipf distribution
// (exponent 1) over kZipfChars characters, the way running Japanese text
// uses its characters: hiragana take the first ranks, then katakana and
// kanji. Songs, texts and lines are shaped as in the bench archive. Written
// into a temporary LevelDB store, removed at the end.
constexpr size_t kZipfChars = 3000;

class ZipfText {
 public:
  ZipfText() : rng_(20270103) {
    std::vector<char32_t> hiragana, rest;
    for (char32_t c = 0x3041; c <= 0x3093; ++c) hiragana.push_back(c);
    for (char32_t c = 0x30A1; c <= 0x30F3; ++c) rest.push_back(c);
    for (char32_t c = 0x4E00; rest.size() < kZipfChars - hiragana.size(); c += 3) rest.push_back(c);
    std::shuffle(hiragana.begin(), hiragana.end(), rng_);
    std::shuffle(rest.begin(), rest.end(), rng_);
    chars_ = hiragana;
    chars_.insert(chars_.end(), rest.begin(), rest.end());
    double sum = 0;
    for (size_t r = 1; r <= chars_.size(); ++r) cdf_.push_back(sum += 1.0 / static_cast<double>(r));
    for (double& c : cdf_) c /= sum;
  }
  uint64_t Between(uint64_t lo, uint64_t hi) { return lo + rng_() % (hi - lo + 1); }
  // The character of rank r (from 0).
  char32_t Rank(size_t r) const { return chars_[r]; }
  std::string Line() {
    std::string out;
    for (uint64_t n = Between(4, 18); n > 0; --n) {
      const double u = static_cast<double>(rng_() >> 11) / 9007199254740992.0;
      const size_t r =
          static_cast<size_t>(std::lower_bound(cdf_.begin(), cdf_.end(), u) - cdf_.begin());
      appendRune(chars_[std::min(r, chars_.size() - 1)], &out);
    }
    return out;
  }
  static void appendRune(char32_t c, std::string* out) {
    out->push_back(static_cast<char>(0xE0 | c >> 12));
    out->push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }

 private:
  std::mt19937_64 rng_;
  std::vector<char32_t> chars_;
  std::vector<double> cdf_;
};

std::unique_ptr<vesk::KVS> zipfArchive(int64_t songs, const std::string& dir, ZipfText* text) {
  std::unique_ptr<vesk::KVS> kvs;
  if (vesk::Error err = kelo::OpenLevelDB(dir, true, &kvs)) std::exit(1);
  for (int64_t n = 1; n <= songs; ++n) {
    vesk::Song song(n, nullptr);
    song.HTML = "<html></html>";
    song.Received = 1380000000 + n;
    song.Entries.emplace();
    for (uint64_t e = text->Between(1, 15); e > 0; --e) {
      auto entry = std::make_unique<vesk::SongEntry>();
      entry->Title = text->Line();
      entry->HasLyric = true;
      std::string body;
      const uint64_t stanza = text->Between(3, 6);
      for (uint64_t l = 0, lines = text->Between(10, 60); l < lines; ++l) {
        if (l > 0 && l % stanza == 0) body += "\n";
        body += text->Line() + "\n";
      }
      entry->AttachLyric(std::make_shared<vesk::SongLyric>(body));
      song.Entries->push_back(std::move(entry));
    }
    if (vesk::Error err = song.UpdateSong2(kvs.get())) std::exit(1);
  }
  std::string value = "\xCE";  // MessagePack uint32
  for (int shift = 24; shift >= 0; shift -= 8) value += static_cast<char>(songs >> shift & 0xFF);
  if (vesk::Error err = kvs->Set("local-max-id", value)) std::exit(1);
  return kvs;
}

// The Zipf archive's themes: its commonest characters alone, pairs and
// runs of the commonest, and pieces of its own lines of 2 to 6 characters
// (themes some line holds, drawn as a reader's words would be, from text).
Themes zipfThemes(const ZipfText& text, const kelo::ThemeIndex& index) {
  Themes t;
  for (size_t r : {0, 1, 2, 5, 20, 100, 1000}) {
    std::string s;
    ZipfText::appendRune(text.Rank(r), &s);
    t.one.push_back(s);
  }
  for (auto [a, b] : {std::pair{0, 1}, {1, 0}, {0, 2}, {2, 3}, {0, 0}, {1, 5}, {0, 50}}) {
    std::string s;
    ZipfText::appendRune(text.Rank(static_cast<size_t>(a)), &s);
    ZipfText::appendRune(text.Rank(static_cast<size_t>(b)), &s);
    t.longer.push_back(s);
  }
  std::mt19937 rng(5);
  std::string folded;
  while (t.longer.size() < 40) {
    const kelo::ThemeLine where = index.Locate(static_cast<uint32_t>(rng() % index.stats().lines));
    const std::string_view line = where.song->Line(where.text, where.line);
    const size_t chars = line.size() / 3;
    const size_t len = 2 + rng() % 5;
    if (chars < len) continue;
    t.longer.emplace_back(line.substr(3 * (rng() % (chars - len + 1)), 3 * len));
  }
  return t;
}

}  // namespace

// Arguments: song counts of the bench archive; "zipf" before a count
// measures a Zipf archive of that many songs instead.
int main(int argc, char** argv) {
  std::vector<std::pair<bool, int64_t>> sizes;
  for (int i = 1; i < argc; ++i) {
    const bool zipf = std::string_view(argv[i]) == "zipf" && i + 1 < argc;
    if (zipf) ++i;
    sizes.emplace_back(zipf, std::strtoll(argv[i], nullptr, 10));
  }
  if (std::getenv("KELO_BENCH_SONGS") != nullptr) sizes = {{false, kelo::bench::SongCount(60)}};
  if (sizes.empty()) sizes = {{false, 2000}, {false, 20000}, {false, 100000}};
  const char* limitText = std::getenv("KELO_SCALE_SECONDS");
  const double limit = limitText != nullptr ? std::strtod(limitText, nullptr) : 3;
  for (auto [zipf, songs] : sizes) {
    if (!zipf) {
      run(
          "", songs, kelo::bench::OpenBenchArchiveOrExit(songs),
          [](const kelo::ThemeIndex&) { return benchThemes(); }, limit);
      continue;
    }
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("kelo-zipf-" + std::to_string(getpid()));
    ZipfText text;
    run(
        "zipf", songs, zipfArchive(songs, dir.string(), &text),
        [&](const kelo::ThemeIndex& index) { return zipfThemes(text, index); }, limit);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  return 0;
}
