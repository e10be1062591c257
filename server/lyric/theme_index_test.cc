// The theme index over a real archive: exactly the lines a scan of every
// cached line finds, and themed lyrics that hold the theme where they must.
#include "server/lyric/theme_index.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "server/lyric/lyric_cache.h"
#include "server/lyric/lyric_texts.h"
#include "server/lyric/themed_lyric.h"
#include "store/leveldb_adapter.h"
#include "tests/support/temp_dir.h"
#include "text/theme_text.h"
#include "text/utf8.h"
#include "vesk/song.h"
#include "vesk/vesk.h"

namespace kelo {
namespace {

// Characters lines are made of: kana in both scripts (so that folding
// matters), kanji, Latin of both cases and widths, digits, and a few that
// fold to something else (half-width katakana, a combining mark).
const char* const kPieces[] = {
    "の", "い", "あ", "め", "ノ", "イ", "ア", "メ", "ｱ",  "ﾒ",      "雨", "夏",   "君",   "桜",
    "a",  "B",  "ｃ", "Ｄ", "1",  "２", " ",  "　", "か", "\u3099", "ー", "LOVE", "love", "カ",
};

std::string randomLine(std::mt19937* rng) {
  std::string line;
  const int n = 1 + static_cast<int>((*rng)() % 12);
  for (int i = 0; i < n; ++i) line += kPieces[(*rng)() % std::size(kPieces)];
  return line;
}

class ThemeIndexTest : public ::testing::Test {
 protected:
  static constexpr int64_t kSongs = 400;

  void SetUp() override {
    std::unique_ptr<vesk::KVS> kvs;
    ASSERT_FALSE(OpenLevelDB(dir_.Sub("kelo.db"), true, &kvs));
    df_ = std::make_unique<vesk::Vesk>(std::move(kvs));
    std::mt19937 rng(34);
    for (int64_t n = 1; n <= kSongs; ++n) {
      if (n % 17 == 0) continue;  // a gap
      vesk::Song song(n, df_.get());
      song.HTML = "<html></html>";
      song.Received = 1380000000 + n;
      song.Entries.emplace();
      const int entries = 1 + static_cast<int>(rng() % 3);
      for (int e = 0; e < entries; ++e) {
        auto entry = std::make_unique<vesk::SongEntry>();
        entry->Title = "歌" + std::to_string(n) + "-" + std::to_string(e);
        entry->HasLyric = n % 23 != 0;
        std::string text;
        const int lines = 1 + static_cast<int>(rng() % 8);
        for (int l = 0; l < lines; ++l) text += randomLine(&rng) + "\n";
        if (entry->HasLyric) entry->AttachLyric(std::make_shared<vesk::SongLyric>(text));
        song.Entries->push_back(std::move(entry));
      }
      ASSERT_FALSE(song.UpdateSong());
    }
    // 400 as MessagePack uint16.
    ASSERT_FALSE(df_->db()->Set("local-max-id", std::string("\xCD\x01\x90", 3)));
    archive_ = std::make_unique<ArchiveLyricTexts>(df_.get());
    cache_ = std::make_unique<LyricCache>(archive_.get(), size_t{64} << 20, kSongs + 1);
    cache_->WarmUp(0, kSongs);
    index_ = ThemeIndex::Build(*cache_, kSongs);
  }
  void TearDown() override {
    index_.reset();
    cache_.reset();
    EXPECT_FALSE(df_->Close());
  }

  std::vector<uint32_t> found(std::string_view theme) {
    std::string trimmed, folded, error;
    EXPECT_TRUE(ParseTheme(theme, &trimmed, &folded, &error)) << theme << ": " << error;
    const ThemeLines lines = index_->Find(folded);
    std::vector<uint32_t> out;
    for (size_t i = 0; i < lines.size(); ++i) out.push_back(lines[i]);
    return out;
  }
  std::vector<uint32_t> scanned(std::string_view theme) {
    std::string trimmed, folded, error;
    EXPECT_TRUE(ParseTheme(theme, &trimmed, &folded, &error));
    return index_->Scan(folded);
  }

  testing_support::TempDir dir_;
  std::unique_ptr<vesk::Vesk> df_;
  std::unique_ptr<ArchiveLyricTexts> archive_;
  std::unique_ptr<LyricCache> cache_;
  std::unique_ptr<ThemeIndex> index_;
};

TEST_F(ThemeIndexTest, FindsExactlyWhatAScanFinds) {
  ASSERT_GT(index_->stats().lines, 1000u);
  // Named themes: single kana and kanji, Latin, digits, folding across
  // scripts and widths, a theme no line holds, and one every line holds.
  const char* const kThemes[] = {"の",    "い",   "ノ",       "ｱ",  "雨", "夏",   "a",
                                 "b",     "C",    "Ｄ",       "1",  "2",  "め雨", "あめ",
                                 "アメ",  "love", "ＬＯＶＥ", "が", "ガ", "か",   "君の",
                                 "の の", "ーー", "虹",       "zz", "歌", "1の2", "ｶﾞ"};
  for (const char* theme : kThemes) {
    EXPECT_EQ(found(theme), scanned(theme)) << theme;
    // Asked again, from the recent themes.
    EXPECT_EQ(found(theme), scanned(theme)) << theme;
  }
  EXPECT_TRUE(found("虹").empty());
  // Random themes of one to four pieces.
  std::mt19937 rng(7);
  for (int i = 0; i < 300; ++i) {
    std::string theme;
    const int n = 1 + static_cast<int>(rng() % 4);
    for (int k = 0; k < n; ++k) theme += kPieces[rng() % std::size(kPieces)];
    std::string trimmed, folded, error;
    if (!ParseTheme(theme, &trimmed, &folded, &error)) continue;
    EXPECT_EQ(index_->Find(folded).size(), index_->Scan(folded).size()) << theme;
    const ThemeLines lines = index_->Find(folded);
    const std::vector<uint32_t> scan = index_->Scan(folded);
    for (size_t k = 0; k < scan.size(); ++k) ASSERT_EQ(lines[k], scan[k]) << theme;
  }
}

// Pairs with lists of their own ("lo", "ov", "ve" of the two spellings of
// love), pairs only a line's signature names, repeated characters, spaces
// between characters, the longest themes, and pieces of real lines, which
// some line always holds: each finds exactly what a scan finds.
TEST_F(ThemeIndexTest, PairsAndSignaturesFindWhatAScanFinds) {
  ASSERT_GT(index_->stats().pairs, 0u);
  ASSERT_GT(index_->stats().pairPostings, 0u);
  std::vector<std::string> themes = {"lo",
                                     "ov",
                                     "ve",
                                     "LO",
                                     "ＯＶ",
                                     "ev",
                                     "vo",
                                     "lov",
                                     "ove",
                                     "velo",
                                     "の雨",
                                     "雨の",
                                     "君1",
                                     "1君",
                                     "ac",
                                     "のの",
                                     "ののの",
                                     "lolo",
                                     "めめめめ",
                                     "ｱｱ",
                                     "の の",
                                     "o v",
                                     "l ove",
                                     "a a a",
                                     "lovelovelovelove",
                                     "のののののののののののののののの",
                                     "あめあめあめあめあめあめあめあめ"};
  // Pieces of lines of every length, from a sample of lines.
  std::vector<uint32_t> holders;
  std::string folded;
  for (uint32_t n = 0; n < index_->stats().lines; n += 31) {
    const ThemeLine where = index_->Locate(n);
    FoldForTheme(where.song->Line(where.text, where.line), &folded);
    std::vector<size_t> starts;
    for (size_t i = 0; i < folded.size(); ++i) {
      if ((folded[i] & 0xC0) != 0x80) starts.push_back(i);
    }
    starts.push_back(folded.size());
    for (size_t len = 2; len <= 16 && len < starts.size(); len += 3) {
      const size_t at = (n / 31) % (starts.size() - len);
      const std::string piece = folded.substr(starts[at], starts[at + len] - starts[at]);
      if (TrimWhiteSpace(piece) != piece) continue;
      themes.push_back(piece);
      holders.push_back(n);
    }
  }
  size_t pieces = 0;
  for (size_t i = 0; i < themes.size(); ++i) {
    std::string trimmed, theme, error;
    ASSERT_TRUE(ParseTheme(themes[i], &trimmed, &theme, &error)) << themes[i] << ": " << error;
    const std::vector<uint32_t> scan = index_->Scan(theme);
    for (int round = 0; round < 2; ++round) {  // then from the recent themes
      const ThemeLines lines = index_->Find(theme);
      ASSERT_EQ(lines.size(), scan.size()) << themes[i];
      for (size_t k = 0; k < scan.size(); ++k) ASSERT_EQ(lines[k], scan[k]) << themes[i];
    }
    const size_t real = themes.size() - holders.size();
    if (i >= real) {
      ++pieces;
      EXPECT_TRUE(std::binary_search(scan.begin(), scan.end(), holders[i - real])) << themes[i];
    }
  }
  EXPECT_GT(pieces, 100u);
}

// Candidates checked in runs on helper threads, many runs to a list here:
// the runs' lines, put together, are what a scan gives.
TEST_F(ThemeIndexTest, RunsOnHelperThreadsFindWhatAScanFinds) {
  const char* const kThemes[] = {"のい", "あめ", "アメ", "love", "の の", "1の2",
                                 "ーー", "ｶﾞ",   "ove",  "lolo", "めめめ"};
  for (uint32_t run : {1u, 7u, 64u, 200u}) {
    std::unique_ptr<ThemeIndex> index = ThemeIndex::Build(*cache_, kSongs);
    index->SetRunLinesForTesting(run);
    for (const char* theme : kThemes) {
      std::string trimmed, folded, error;
      ASSERT_TRUE(ParseTheme(theme, &trimmed, &folded, &error));
      const ThemeLines lines = index->Find(folded);
      const std::vector<uint32_t> scan = index->Scan(folded);
      ASSERT_EQ(lines.size(), scan.size()) << theme << " in runs of " << run;
      for (size_t k = 0; k < scan.size(); ++k) ASSERT_EQ(lines[k], scan[k]) << theme;
    }
  }
}

// Threads looking up themes at once, most of them longer than a character,
// share the recent themes: each gets what a scan gives.
TEST_F(ThemeIndexTest, ThreadsLookingUpAtOnce) {
  std::vector<std::string> themes;
  std::vector<std::vector<uint32_t>> want;
  for (size_t i = 0; i < std::size(kPieces); ++i) {
    std::string folded;
    FoldForTheme(std::string(kPieces[i]) + kPieces[(i * 5 + 3) % std::size(kPieces)], &folded);
    if (TrimWhiteSpace(folded) != folded) continue;
    themes.push_back(folded);
    want.push_back(index_->Scan(folded));
  }
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        for (size_t i = 0; i < themes.size(); ++i) {
          const size_t k = (i + static_cast<size_t>(t) * 7) % themes.size();
          const ThemeLines lines = index_->Find(themes[k]);
          if (lines.size() != want[k].size()) ++wrong;
          for (size_t j = 0; j < lines.size() && j < want[k].size(); ++j) {
            if (lines[j] != want[k][j]) ++wrong;
          }
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(index_->stats().recentThemes, 0u);
}

TEST_F(ThemeIndexTest, SameIndexOnAnyNumberOfThreads) {
  for (size_t threads : {2u, 3u, 8u}) {
    std::unique_ptr<ThemeIndex> other = ThemeIndex::Build(*cache_, kSongs, threads);
    EXPECT_EQ(other->stats().lines, index_->stats().lines);
    EXPECT_EQ(other->stats().postings, index_->stats().postings);
    EXPECT_EQ(other->stats().characters, index_->stats().characters);
    EXPECT_EQ(other->stats().pairs, index_->stats().pairs);
    EXPECT_EQ(other->stats().pairPostings, index_->stats().pairPostings);
    for (const char* piece : kPieces) {
      std::string folded;
      FoldForTheme(piece, &folded);
      if (TrimWhiteSpace(folded).empty()) continue;
      const ThemeLines a = index_->Find(folded), b = other->Find(folded);
      ASSERT_EQ(a.size(), b.size()) << piece;
      for (size_t i = 0; i < a.size(); ++i) ASSERT_EQ(a[i], b[i]) << piece << " " << threads;
    }
  }
}

// A theme that every line holds: a fixture of lines that all hold it.
TEST(ThemeIndexEveryLineTest, ThemeEveryLineHolds) {
  testing_support::TempDir dir;
  std::unique_ptr<vesk::KVS> kvs;
  ASSERT_FALSE(OpenLevelDB(dir.Sub("kelo.db"), true, &kvs));
  vesk::Vesk df(std::move(kvs));
  for (int64_t n = 1; n <= 200; ++n) {
    vesk::Song song(n, &df);
    song.HTML = "<html></html>";
    song.Entries.emplace();
    auto entry = std::make_unique<vesk::SongEntry>();
    entry->Title = "t";
    entry->HasLyric = true;
    entry->AttachLyric(
        std::make_shared<vesk::SongLyric>("アメの" + std::to_string(n) + "\nあめ\n"));
    song.Entries->push_back(std::move(entry));
    ASSERT_FALSE(song.UpdateSong());
  }
  ASSERT_FALSE(df.db()->Set("local-max-id", std::string("\xCC\xC8", 2)));  // 200
  ArchiveLyricTexts archive(&df);
  LyricCache cache(&archive, size_t{8} << 20, 201);
  cache.WarmUp(0, 200);
  auto index = ThemeIndex::Build(cache, 200);
  index->SetPlainLinesForTesting(64);
  const size_t all = index->stats().lines;
  EXPECT_EQ(all, 400u);
  EXPECT_EQ(index->Find("め").size(), all);
  EXPECT_EQ(index->Find("あめ").size(), all);
  EXPECT_EQ(index->Find("の").size(), 200u);
  EXPECT_EQ(index->Find("めの1").size(), 111u);  // 1, 10 to 19 and 100 to 199
  EXPECT_EQ(index->Find("あめの").size(), 200u);
  EXPECT_TRUE(index->Find("めあ").empty());
  EXPECT_TRUE(index->Find("あめあ").empty());
  EXPECT_TRUE(index->Find("雨").empty());
  // A posting list, and a longer theme's lines as the recent themes keep
  // them, coded.
  for (const char* theme : {"め", "あめ"}) {
    const ThemeLines lines = index->Find(theme);
    for (uint32_t k = 0; k < all; ++k) {
      EXPECT_EQ(lines[k], k) << theme;
      EXPECT_EQ(lines.LowerBound(k), k) << theme;
    }
    EXPECT_EQ(lines.LowerBound(static_cast<uint32_t>(all)), all) << theme;
  }
  // Lines far apart and then in a run, coded with gaps far from their mean.
  const ThemeLines odd = index->Find("の1");
  const std::vector<uint32_t> scan = index->Scan("の1");
  ASSERT_EQ(odd.size(), scan.size());
  for (size_t k = 0; k < scan.size(); ++k) {
    EXPECT_EQ(odd[k], scan[k]);
    EXPECT_EQ(odd.LowerBound(scan[k]), k);
    if (k > 0) EXPECT_EQ(odd.LowerBound(scan[k - 1] + 1), k);
  }
  EXPECT_FALSE(df.Close());
}

// An archive of many dense pairs (a dozen kana make half of each line) and
// tens of thousands of others (kanji drawn from two thousand): pairs whose
// filter bit is a dense pair's but that are not dense are among them, and
// every theme still finds exactly what a scan finds. The kanji make the
// characters' lists dear, so that few dense pairs, if any, keep lists
// within the index's share of the cache: a dense pair left out is found by
// its signature bit.
TEST(ThemeIndexManyPairsTest, DenseAndOtherPairsApart) {
  testing_support::TempDir dir;
  std::unique_ptr<vesk::KVS> kvs;
  ASSERT_FALSE(OpenLevelDB(dir.Sub("kelo.db"), true, &kvs));
  vesk::Vesk df(std::move(kvs));
  std::mt19937 rng(3);
  auto character = [&] {
    std::string c;
    const char32_t r = rng() % 2 == 0 ? U'あ' + rng() % 12 : U'一' + rng() % 2000;
    c += static_cast<char>(0xE0 | r >> 12);
    c += static_cast<char>(0x80 | (r >> 6 & 0x3F));
    c += static_cast<char>(0x80 | (r & 0x3F));
    return c;
  };
  std::vector<std::string> lines;
  for (int64_t n = 1; n <= 200; ++n) {
    vesk::Song song(n, &df);
    song.HTML = "<html></html>";
    song.Entries.emplace();
    auto entry = std::make_unique<vesk::SongEntry>();
    entry->Title = "t";
    entry->HasLyric = true;
    std::string text;
    for (int l = 0; l < 40; ++l) {
      std::string line;
      for (uint32_t k = 4 + rng() % 15; k > 0; --k) line += character();
      lines.push_back(line);
      text += line + "\n";
    }
    entry->AttachLyric(std::make_shared<vesk::SongLyric>(text));
    song.Entries->push_back(std::move(entry));
    ASSERT_FALSE(song.UpdateSong());
  }
  ASSERT_FALSE(df.db()->Set("local-max-id", std::string("\xCC\xC8", 2)));  // 200
  ArchiveLyricTexts archive(&df);
  LyricCache cache(&archive, size_t{16} << 20, 201);
  cache.WarmUp(0, 200);
  auto index = ThemeIndex::Build(cache, 200, 3);
  for (int i = 0; i < 600; ++i) {
    std::string theme;
    if (i % 2 == 0) {
      const std::string& line = lines[rng() % lines.size()];
      const size_t len = 2 + rng() % 3;  // lines hold 4 characters or more
      theme = line.substr(3 * (rng() % (line.size() / 3 - len + 1)), 3 * len);
    } else {
      for (int k = 0; k < 2 + i % 3; ++k) theme += character();
    }
    const ThemeLines found = index->Find(theme);
    const std::vector<uint32_t> scan = index->Scan(theme);
    ASSERT_EQ(found.size(), scan.size()) << theme;
    for (size_t k = 0; k < scan.size(); ++k) ASSERT_EQ(found[k], scan[k]) << theme;
  }
  EXPECT_FALSE(df.Close());
}

// The recent themes never hold more than their bound, a result larger than
// the whole bound among them: it is handed out and not kept.
TEST_F(ThemeIndexTest, RecentThemesStayWithinTheirBound) {
  std::mt19937 rng(11);
  std::vector<std::string> themes = {"の の", "あめ", "1の2"};
  for (int i = 0; i < 200; ++i) {
    std::string theme;
    for (int k = 0; k < 2; ++k) theme += kPieces[rng() % std::size(kPieces)];
    themes.push_back(theme);
  }
  for (size_t bound : {size_t{1}, size_t{300}, size_t{4000}}) {
    std::unique_ptr<ThemeIndex> index = ThemeIndex::Build(*cache_, kSongs);
    index->SetRecentBytesForTesting(bound);
    index->SetPlainLinesForTesting(64);
    const size_t base = index->stats().bytes;
    for (int round = 0; round < 2; ++round) {
      for (const std::string& theme : themes) {
        std::string trimmed, folded, error;
        if (!ParseTheme(theme, &trimmed, &folded, &error)) continue;
        const ThemeLines lines = index->Find(folded);
        const std::vector<uint32_t> scan = index->Scan(folded);
        ASSERT_EQ(lines.size(), scan.size()) << theme;
        for (size_t k = 0; k < scan.size(); ++k) ASSERT_EQ(lines[k], scan[k]) << theme;
        ASSERT_LE(index->stats().bytes - base, bound) << theme;
      }
    }
    if (bound == 1) EXPECT_EQ(index->stats().recentThemes, 0u);
    if (bound == 4000) EXPECT_GT(index->stats().recentThemes, 1u);
  }
}

// A character held by a run of lines and then once far away: its gaps are
// far from their mean, so the last one takes a long unary code.
TEST(ThemeIndexGapsTest, GapsFarFromTheMean) {
  testing_support::TempDir dir;
  std::unique_ptr<vesk::KVS> kvs;
  ASSERT_FALSE(OpenLevelDB(dir.Sub("kelo.db"), true, &kvs));
  vesk::Vesk df(std::move(kvs));
  std::string text;
  std::vector<uint32_t> want;
  for (uint32_t l = 0; l < 6000; ++l) {
    const bool holds = l < 100 || l == 5999 || l == 3000;
    text += (holds ? "虹" : "の") + std::to_string(l) + "\n";
    if (holds) want.push_back(l);
  }
  vesk::Song song(1, &df);
  song.HTML = "<html></html>";
  song.Entries.emplace();
  auto entry = std::make_unique<vesk::SongEntry>();
  entry->Title = "t";
  entry->HasLyric = true;
  entry->AttachLyric(std::make_shared<vesk::SongLyric>(text));
  song.Entries->push_back(std::move(entry));
  ASSERT_FALSE(song.UpdateSong());
  ASSERT_FALSE(df.db()->Set("local-max-id", "\x01"));
  ArchiveLyricTexts archive(&df);
  LyricCache cache(&archive, size_t{8} << 20, 2);
  cache.WarmUp(0, 1);
  auto index = ThemeIndex::Build(cache, 1);
  const ThemeLines lines = index->Find("虹");
  ASSERT_EQ(lines.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(lines[i], want[i]);
    EXPECT_EQ(lines.LowerBound(want[i]), i);
  }
  EXPECT_EQ(lines.LowerBound(101), 100u);
  EXPECT_EQ(lines.LowerBound(6000), want.size());
  EXPECT_EQ(index->Find("虹5999").size(), 1u);
  EXPECT_EQ(index->Find("虹3").size(), 12u);  // 3, 30-39, 3000
  EXPECT_FALSE(df.Close());
}

// The catch and each stanza's first line hold the theme; every line comes
// from a text that holds it; the same seed and theme give the same lyric.
TEST_F(ThemeIndexTest, ThemedLyricsHoldTheTheme) {
  const std::string kThemes[] = {"雨", "あめ", "love", "君"};
  std::set<size_t> shapes;
  for (const std::string& theme : kThemes) {
    std::string trimmed, folded, error;
    ASSERT_TRUE(ParseTheme(theme, &trimmed, &folded, &error));
    const ThemeLines lines = index_->Find(folded);
    ASSERT_FALSE(lines.empty()) << theme;
    // The texts that hold the theme, by song and title (unique here).
    std::set<std::pair<int64_t, std::string>> texts;
    for (size_t k = 0; k < lines.size(); ++k) {
      const ThemeLine where = index_->Locate(lines[k]);
      texts.insert({where.song->No(), std::string(where.song->Title(where.text))});
    }
    for (int64_t seed = 0; seed < 60; ++seed) {
      auto lyric = NewThemedLyric(df_.get(), seed, trimmed, *index_, lines);
      EXPECT_EQ(NewThemedLyric(df_.get(), seed, trimmed, *index_, lines)->JSON(), lyric->JSON());
      shapes.insert(lyric->Body.size());
      std::string line;
      for (size_t i = 0; i < lyric->Body.size(); ++i) {
        const LyricLine& entry = lyric->Body[i];
        if (entry.IsBlank()) continue;
        ASSERT_FALSE(entry.IsFallback());
        ASSERT_TRUE(entry.Source().has_value());
        FoldForTheme(entry.Body(), &line);
        const bool first = i == 0 || lyric->Body[i - 1].IsBlank();
        if (first) {
          EXPECT_NE(line.find(folded), std::string::npos) << theme << " " << seed << " " << i;
        }
      }
      // Catch positions by the shape's number of entries (composition.cc).
      const std::map<size_t, std::vector<size_t>> kCatches = {
          {10, {5, 8}}, {14, {5, 7, 10, 12}}, {7, {3, 5}}, {12, {0, 2, 8, 10}}};
      if (auto it = kCatches.find(lyric->Body.size()); it != kCatches.end()) {
        for (size_t i : it->second) {
          FoldForTheme(lyric->Body[i].Body(), &line);
          EXPECT_NE(line.find(folded), std::string::npos) << theme << " " << seed << " " << i;
        }
      }
      for (const LyricLine& entry : lyric->Body) {
        if (entry.IsBlank()) continue;
        EXPECT_EQ(texts.count({entry.Source()->No, std::string(entry.Source()->Title)}), 1u);
      }
      const std::string json = lyric->JSON();
      EXPECT_NE(json.find(",\"Theme\":"), std::string::npos);
    }
  }
  EXPECT_EQ(shapes.size(), 6u);
}

}  // namespace
}  // namespace kelo
