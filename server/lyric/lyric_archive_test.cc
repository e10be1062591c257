// The composer over a real archive: NewLyric's errors, the archive seam, and
// golden lyrics that pin what a seed names.
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "server/lyric/lyric.h"
#include "server/lyric/lyric_cache.h"
#include "server/lyric/lyric_texts.h"
#include "server/lyric/theme_index.h"
#include "server/lyric/themed_lyric.h"
#include "store/leveldb_adapter.h"
#include "tests/support/memory_kvs.h"
#include "tests/support/temp_dir.h"
#include "text/theme_text.h"
#include "vesk/song.h"
#include "vesk/vesk.h"

namespace kelo {
namespace {

// Borrows its strings, so they must outlive the writeSong call that is handed them. A null lyric
// and an empty one differ: only null leaves HasLyric false.
struct Entry {
  const char* title;
  const char* lyric;  // null: no lyric
};

// Writes song n through UpdateSong, as the archive tool does.
void writeSong(vesk::Vesk* df, int64_t n, const std::vector<Entry>& entries) {
  vesk::Song song(n, df);
  song.HTML = "<html><body>song " + std::to_string(n) + "</body></html>";
  song.Received = 1380000000 + n;
  // Entries must hold a list before the loop pushes into it. Doing this even when `entries` is
  // empty stores song 5 as a page with an empty list.
  song.Entries.emplace();
  for (const Entry& e : entries) {
    auto entry = std::make_unique<vesk::SongEntry>();
    entry->Title = e.title;
    // The flag goes into the song's own record, while the text lies under a key of its own, such
    // as "no4-lyric0". The two can therefore disagree once one of them is deleted.
    entry->HasLyric = e.lyric != nullptr;
    if (e.lyric != nullptr) entry->AttachLyric(std::make_shared<vesk::SongLyric>(e.lyric));
    song.Entries->push_back(std::move(entry));
  }
  // A failure here returns from this helper only, not from the test that called it, which is why
  // the tests wrap fillArchive in ASSERT_NO_FATAL_FAILURE.
  ASSERT_FALSE(song.UpdateSong());
}

// A small fixed archive with maximum 6: no song 0 or 3, song 4 claims a
// lyric whose record is gone, song 5 is a page without entries.
void fillArchive(vesk::Vesk* df) {
  // The texts carry ideographic and plain spaces around lines, an empty line and a line of nothing
  // but an ideographic space. The golden lyrics show lines such as "手をつなぐ" with the spaces cut.
  // The middle entry has no lyric, so "夜" is the third entry but the second candidate text.
  writeSong(df, 1,
            {{"はじまりの歌",
              "\xE3\x80\x80朝の光が\n窓をたたく\n\nまだ眠い目を\nこすって\n"
              "走り出す\n君の声"},
             {"インスト", nullptr},
             {"夜", "星の下で\n 手をつなぐ \n\xE3\x80\x80\nまた明日"}});
  // A text of a single line, so lyrics repeat it: seed 10 of the golden lyrics consists of this
  // line twice.
  writeSong(df, 2, {{"ひとつ", "ただひとつだけ"}});
  writeSong(df, 4, {{"消えた歌", "ここは読めない"}});
  // Must follow the write of song 4: the song record goes on claiming a lyric, and only the
  // lyric's own record disappears.
  ASSERT_FALSE(df->db()->Delete("no4-lyric0"));
  writeSong(df, 5, {});
  // The title and first text bring in the characters that the JSON escapes (&, < and >), CRLF line
  // ends and a leading tab. The other two give the shortest text, one line, and a long one of ten.
  writeSong(df, 6,
            {{"A&B <live>", "a < b\r\nc & d\r\n\ttab\r\n"},
             {"短い", "一行"},
             {"長い", "い\nろ\nは\nに\nほ\nへ\nと\nち\nり\nぬ"}});
  // One MessagePack positive fixint.
  ASSERT_FALSE(df->db()->Set("local-max-id", "\x06"));
}

// Gives each test a LevelDB archive in a directory of its own, empty until the test fills it, so
// tests may overwrite or delete records freely.
class LyricArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::unique_ptr<vesk::KVS> kvs;
    ASSERT_FALSE(OpenLevelDB(dir_.Sub("kelo.db"), true, &kvs));
    df_ = std::make_unique<vesk::Vesk>(std::move(kvs));
  }
  void TearDown() override { EXPECT_FALSE(df_->Close()); }

  // Declared before df_, and so destroyed after it: the archive is gone before the object that
  // stands for its directory.
  testing_support::TempDir dir_;
  std::unique_ptr<vesk::Vesk> df_;
};

// Each line names a lyric. If these change, every seed already handed out
// names another lyric; that must never happen by accident.
TEST_F(LyricArchiveTest, GoldenLyrics) {
  ASSERT_NO_FATAL_FAILURE(fillArchive(df_.get()));
  struct Case {
    int64_t seed;
    const char* json;
  };
  const Case kCases[] =
      {
          {0,
           R"({"MaxId":6,"Seed":0,"Body":[{"Source":{"No":6,"Title":"A\u0026B \u003clive\u003e"},"Body":"c \u0026 d"},{"Source":{"No":2,"Title":"ひとつ"},"Body":"ただひとつだけ"},null,{"Source":{"No":2,"Title":"ひとつ"},"Body":"ただひとつだけ"},{"Source":{"No":2,"Title":"ひとつ"},"Body":"ただひとつだけ"},{"Source":{"No":2,"Title":"ひとつ"},"Body":"ただひとつだけ"},{"Source":{"No":6,"Title":"A\u0026B \u003clive\u003e"},"Body":"a \u003c b"}]})"},
          {1,
           R"({"MaxId":6,"Seed":1,"Body":[{"Source":{"No":2,"Title":"ひとつ"},"Body":"ただひとつだけ"},{"Source":{"No":6,"Title":"短い"},"Body":"一行"},{"Source":{"No":2,"Title":"ひとつ"},"Body":"ただひとつだけ"},{"Source":{"No":6,"Title":"長い"},"Body":"と"},null,{"Source":{"No":2,"Title":"ひとつ"},"Body":"ただひとつだけ"},{"Source":{"No":2,"Title":"ひとつ"},"Body":"ただひとつだけ"},null,{"Source":{"No":2,"Title":"ひとつ"},"Body":"ただひとつだけ"},{"Source":{"No":6,"Title":"A\u0026B \u003clive\u003e"},"Body":"c \u0026 d"},{"Source":{"No":2,"Title":"ひとつ"},"Body":"ただひとつだけ"},{"Source":{"No":1,"Title":"はじまりの歌"},"Body":"走り出す"}]})"},
          {2, R"({"MaxId":6,"Seed":2,"Body":[{"Source":{"No":1,"Title":"夜"},"Body":"手をつなぐ"},{"Source":{"No":1,"Title":"夜"},"Body":"星の下で"},null,{"Source":{"No":6,"Title":"長い"},"Body":"へ"},{"Source":{"No":1,"Title":"はじまりの歌"},"Body":"朝の光が"},null,{"Source":{"No":2,"Title":"ひとつ"},"Body":"ただひとつだけ"},{"Source":{"No":2,"Title":"ひとつ"},"Body":"ただひとつだけ"},{"Source":{"No":2,"Title":"ひとつ"},"Body":"ただひとつだけ"},null,{"Source":{"No":1,"Title":"夜"},"Body":"また明日"},{"Source":{"No":2,"Title":"ひとつ"},"Body":"ただひとつだけ"},{"Source":{"No":2,"Title":"ひとつ"},"Body":"ただひとつだけ"}]})"},
          {10,
           R"({"MaxId":6,"Seed":10,"Body":[{"Source":{"No":2,"Title":"ひとつ"},"Body":"ただひとつだけ"},{"Source":{"No":2,"Title":"ひとつ"},"Body":"ただひとつだけ"}]})"},
          {23,
           R"({"MaxId":6,"Seed":23,"Body":[{"Source":{"No":6,"Title":"長い"},"Body":"ろ"},{"Source":{"No":6,"Title":"長い"},"Body":"へ"},{"Source":{"No":2,"Title":"ひとつ"},"Body":"ただひとつだけ"},{"Source":{"No":2,"Title":"ひとつ"},"Body":"ただひとつだけ"},null,{"Source":{"No":2,"Title":"ひとつ"},"Body":"ただひとつだけ"},{"Source":{"No":6,"Title":"長い"},"Body":"り"},{"Source":{"No":2,"Title":"ひとつ"},"Body":"ただひとつだけ"},{"Source":{"No":1,"Title":"はじまりの歌"},"Body":"まだ眠い目を"},null,{"Source":{"No":2,"Title":"ひとつ"},"Body":"ただひとつだけ"},{"Source":{"No":6,"Title":"短い"},"Body":"一行"},{"Source":{"No":2,"Title":"ひとつ"},"Body":"ただひとつだけ"},{"Source":{"No":6,"Title":"短い"},"Body":"一行"}]})"},
          {-42,
           R"({"MaxId":6,"Seed":-42,"Body":[{"Source":{"No":1,"Title":"夜"},"Body":"手をつなぐ"},{"Source":{"No":2,"Title":"ひとつ"},"Body":"ただひとつだけ"},{"Source":{"No":1,"Title":"夜"},"Body":"星の下で"},{"Source":{"No":1,"Title":"夜"},"Body":"手をつなぐ"},null,{"Source":{"No":1,"Title":"夜"},"Body":"また明日"},{"Source":{"No":1,"Title":"はじまりの歌"},"Body":"窓をたたく"},null,{"Source":{"No":1,"Title":"夜"},"Body":"また明日"},{"Source":{"No":6,"Title":"短い"},"Body":"一行"}]})"},
      };
  for (const Case& c : kCases) {
    std::unique_ptr<Lyric> lyric = NewLyric(df_.get(), c.seed);
    EXPECT_EQ(lyric->MaxId, 6);
    EXPECT_EQ(lyric->Seed, c.seed);
    EXPECT_EQ(lyric->JSON(), c.json) << "seed " << c.seed;
    // Composing again from the same seed must give the same document, so nothing may carry over
    // from one lyric to the next.
    EXPECT_EQ(NewLyric(df_.get(), c.seed)->JSON(), lyric->JSON());
  }
}

// Each line names a themed lyric: a seed and a theme. As with the golden
// lyrics above, a change here renames every themed lyric handed out.
TEST_F(LyricArchiveTest, GoldenThemedLyrics) {
  ASSERT_NO_FATAL_FAILURE(fillArchive(df_.get()));
  ArchiveLyricTexts archive(df_.get());
  // The last argument is the maximum song number plus one, as numbers 0 to 6 make seven; the
  // caches in the tests below follow the same rule.
  LyricCache cache(&archive, size_t{8} << 20, 7);
  cache.WarmUp(0, 6);
  std::unique_ptr<ThemeIndex> index = ThemeIndex::Build(cache, 6);
  struct Case {
    int64_t seed;
    const char* theme;
    const char* json;
  };
  // A theme leaves the seed's stanza shape alone: seed 0 has two lines and then four here as well
  // as in the unthemed table. Not every line contains the theme; "ぬ" under "い" comes from the same
  // text as a line that does. "ヒトツ" finds the title "ひとつ", and "ただ" is found in a body rather than
  // a title.
  const Case kCases[] = {
      {0, "い",
       R"({"MaxId":6,"Seed":0,"Body":[{"Source":{"No":1,"Title":"はじまりの歌"},"Body":"まだ眠い目を"},{"Source":{"No":6,"Title":"長い"},"Body":"ぬ"},null,{"Source":{"No":6,"Title":"長い"},"Body":"い"},{"Source":{"No":1,"Title":"はじまりの歌"},"Body":"こすって"},{"Source":{"No":6,"Title":"長い"},"Body":"い"},{"Source":{"No":6,"Title":"長い"},"Body":"ぬ"}],"Theme":"い"})"},
      {1, "い",
       R"({"MaxId":6,"Seed":1,"Body":[{"Source":{"No":6,"Title":"長い"},"Body":"い"},{"Source":{"No":1,"Title":"はじまりの歌"},"Body":"走り出す"},{"Source":{"No":6,"Title":"長い"},"Body":"い"},{"Source":{"No":1,"Title":"はじまりの歌"},"Body":"朝の光が"},null,{"Source":{"No":1,"Title":"はじまりの歌"},"Body":"まだ眠い目を"},{"Source":{"No":6,"Title":"長い"},"Body":"へ"},null,{"Source":{"No":6,"Title":"長い"},"Body":"い"},{"Source":{"No":6,"Title":"長い"},"Body":"ぬ"},{"Source":{"No":6,"Title":"長い"},"Body":"い"},{"Source":{"No":6,"Title":"長い"},"Body":"と"}],"Theme":"い"})"},
      {2, "光",
       R"({"MaxId":6,"Seed":2,"Body":[{"Source":{"No":1,"Title":"はじまりの歌"},"Body":"朝の光が"},{"Source":{"No":1,"Title":"はじまりの歌"},"Body":"走り出す"},null,{"Source":{"No":1,"Title":"はじまりの歌"},"Body":"朝の光が"},{"Source":{"No":1,"Title":"はじまりの歌"},"Body":"こすって"},null,{"Source":{"No":1,"Title":"はじまりの歌"},"Body":"朝の光が"},{"Source":{"No":1,"Title":"はじまりの歌"},"Body":"走り出す"},{"Source":{"No":1,"Title":"はじまりの歌"},"Body":"まだ眠い目を"},null,{"Source":{"No":1,"Title":"はじまりの歌"},"Body":"朝の光が"},{"Source":{"No":1,"Title":"はじまりの歌"},"Body":"君の声"},{"Source":{"No":1,"Title":"はじまりの歌"},"Body":"走り出す"}],"Theme":"光"})"},
      {3, "A",
       R"({"MaxId":6,"Seed":3,"Body":[{"Source":{"No":6,"Title":"A\u0026B \u003clive\u003e"},"Body":"tab"},{"Source":{"No":6,"Title":"A\u0026B \u003clive\u003e"},"Body":"c \u0026 d"},{"Source":{"No":6,"Title":"A\u0026B \u003clive\u003e"},"Body":"a \u003c b"},{"Source":{"No":6,"Title":"A\u0026B \u003clive\u003e"},"Body":"a \u003c b"},null,{"Source":{"No":6,"Title":"A\u0026B \u003clive\u003e"},"Body":"tab"},{"Source":{"No":6,"Title":"A\u0026B \u003clive\u003e"},"Body":"a \u003c b"},null,{"Source":{"No":6,"Title":"A\u0026B \u003clive\u003e"},"Body":"tab"},{"Source":{"No":6,"Title":"A\u0026B \u003clive\u003e"},"Body":"tab"},{"Source":{"No":6,"Title":"A\u0026B \u003clive\u003e"},"Body":"a \u003c b"},{"Source":{"No":6,"Title":"A\u0026B \u003clive\u003e"},"Body":"tab"}],"Theme":"A"})"},
      {4, "a",
       R"({"MaxId":6,"Seed":4,"Body":[{"Source":{"No":6,"Title":"A\u0026B \u003clive\u003e"},"Body":"a \u003c b"},{"Source":{"No":6,"Title":"A\u0026B \u003clive\u003e"},"Body":"a \u003c b"},{"Source":{"No":6,"Title":"A\u0026B \u003clive\u003e"},"Body":"c \u0026 d"},{"Source":{"No":6,"Title":"A\u0026B \u003clive\u003e"},"Body":"a \u003c b"},null,{"Source":{"No":6,"Title":"A\u0026B \u003clive\u003e"},"Body":"tab"},{"Source":{"No":6,"Title":"A\u0026B \u003clive\u003e"},"Body":"a \u003c b"},null,{"Source":{"No":6,"Title":"A\u0026B \u003clive\u003e"},"Body":"tab"},{"Source":{"No":6,"Title":"A\u0026B \u003clive\u003e"},"Body":"c \u0026 d"}],"Theme":"a"})"},
      {5, "ヒトツ",
       R"({"MaxId":6,"Seed":5,"Body":[{"Source":{"No":2,"Title":"ひとつ"},"Body":"ただひとつだけ"},{"Source":{"No":2,"Title":"ひとつ"},"Body":"ただひとつだけ"},{"Source":{"No":2,"Title":"ひとつ"},"Body":"ただひとつだけ"},{"Source":{"No":2,"Title":"ひとつ"},"Body":"ただひとつだけ"},null,{"Source":{"No":2,"Title":"ひとつ"},"Body":"ただひとつだけ"},{"Source":{"No":2,"Title":"ひとつ"},"Body":"ただひとつだけ"},null,{"Source":{"No":2,"Title":"ひとつ"},"Body":"ただひとつだけ"},{"Source":{"No":2,"Title":"ひとつ"},"Body":"ただひとつだけ"}],"Theme":"ヒトツ"})"},
      {10, "君",
       R"({"MaxId":6,"Seed":10,"Body":[{"Source":{"No":1,"Title":"はじまりの歌"},"Body":"君の声"},{"Source":{"No":1,"Title":"はじまりの歌"},"Body":"朝の光が"}],"Theme":"君"})"},
      {-42, "ただ",
       R"({"MaxId":6,"Seed":-42,"Body":[{"Source":{"No":2,"Title":"ひとつ"},"Body":"ただひとつだけ"},{"Source":{"No":2,"Title":"ひとつ"},"Body":"ただひとつだけ"},{"Source":{"No":2,"Title":"ひとつ"},"Body":"ただひとつだけ"},{"Source":{"No":2,"Title":"ひとつ"},"Body":"ただひとつだけ"},null,{"Source":{"No":2,"Title":"ひとつ"},"Body":"ただひとつだけ"},{"Source":{"No":2,"Title":"ひとつ"},"Body":"ただひとつだけ"},null,{"Source":{"No":2,"Title":"ひとつ"},"Body":"ただひとつだけ"},{"Source":{"No":2,"Title":"ひとつ"},"Body":"ただひとつだけ"}],"Theme":"ただ"})"},
  };
  for (const Case& c : kCases) {
    std::string trimmed, folded, error;
    ASSERT_TRUE(ParseTheme(c.theme, &trimmed, &folded, &error));
    // The search uses the folded form and the lyric carries the trimmed one, so "ヒトツ" matches
    // hiragana yet is served back in katakana as Theme.
    const ThemeLines lines = index->Find(folded);
    // Composing on a theme requires at least one line, so an empty result has to stop the test
    // here.
    ASSERT_FALSE(lines.empty()) << c.theme;
    EXPECT_EQ(NewThemedLyric(df_.get(), c.seed, trimmed, *index, lines)->JSON(), c.json)
        << "seed " << c.seed << " theme " << c.theme;
  }
}

// Lyrics composed one after another without a cache are the reference; four threads then compose
// the same 16 seeds at once and must reproduce them in the same order.
TEST_F(LyricArchiveTest, ThreadsComposingAtOnceGetTheSameLyrics) {
  ASSERT_NO_FATAL_FAILURE(fillArchive(df_.get()));
  // Songs enough that a small cache keeps some and evicts others.
  for (int64_t n = 7; n <= 60; ++n) {
    // Named locals rather than temporaries inside the entry, which keeps only their c_str()
    // pointers until writeSong has copied them.
    const std::string title = "歌" + std::to_string(n);
    const std::string text = "一\n二 " + std::to_string(n) + "\n三";
    writeSong(df_.get(), n, {{title.c_str(), text.c_str()}});
  }
  // A single MessagePack byte again, 0x3c being 60. Until the maximum is raised from 6, the songs
  // just added can't be drawn.
  ASSERT_FALSE(df_->db()->Set("local-max-id", "\x3c"));
  constexpr int kThreads = 4;
  constexpr int64_t kSeedCount = 16;
  std::vector<std::string> serial;
  for (int64_t seed = 0; seed < kSeedCount; ++seed)
    serial.push_back(NewLyric(df_.get(), seed)->JSON());

  // Without a cache, and sharing one so small that it keeps evicting.
  ArchiveLyricTexts archive(df_.get());
  LyricCache cache(&archive, 6000, 61);
  for (LyricTexts* texts : {static_cast<LyricTexts*>(nullptr), static_cast<LyricTexts*>(&cache)}) {
    // Sized before the threads start, and each thread appends only to its own element, so the
    // results need no lock.
    std::vector<std::vector<std::string>> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // `t` is captured by value because the loop goes on changing it. What is captured by
      // reference outlives the threads, which are joined within this round.
      threads.emplace_back([&, t] {
        for (int64_t seed = 0; seed < kSeedCount; ++seed) {
          got[t].push_back(
              (texts == nullptr ? NewLyric(df_.get(), seed) : NewLyric(df_.get(), seed, texts))
                  ->JSON());
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    for (const auto& documents : got) EXPECT_EQ(documents, serial);
  }
  // Shows that the threads really did meet a cache that was dropping songs; with a roomier one the
  // comparison above would prove much less.
  EXPECT_GT(cache.stats().evictions, 0u);
}

TEST_F(LyricArchiveTest, ReadsTheCandidatesOfASong) {
  ASSERT_NO_FATAL_FAILURE(fillArchive(df_.get()));
  ArchiveLyricTexts archive(df_.get());
  std::vector<LyricText> texts;

  archive.Read(1, &texts);
  ASSERT_EQ(texts.size(), 2u);  // the entry without a lyric is left out
  EXPECT_EQ(texts[0].Title, "はじまりの歌");
  EXPECT_EQ(texts[1].Title, "夜");
  EXPECT_EQ(texts[1].Text->GetLines().front(), "星の下で");
  // The back-links stay valid while the text is held.
  ASSERT_NE(texts[1].Text->GetParent(), nullptr);
  EXPECT_EQ(texts[1].Text->GetParent()->Title, "夜");
  // The text's parent is its entry and the entry's parent is the song, so 1 is the song's number
  // and not the entry's place in it.
  EXPECT_EQ(texts[1].Text->GetParent()->GetParent()->GetIndex(), 1);
  // Holds the text alone. Once the vector is cleared, this one reference has to keep the entry and
  // the song above it alive too.
  std::shared_ptr<const vesk::SongLyric> kept = texts[1].Text;
  texts.clear();
  EXPECT_EQ(kept->GetParent()->GetParent()->GetIndex(), 1);

  // 0 and 3 were never written, 4 has lost its lyric record, 5 has no entries, 7 lies above the
  // maximum and -1 is no song number. None of these is an error: the result is just empty.
  for (int64_t n : {0, 3, 4, 5, 7, -1}) {
    archive.Read(n, &texts);
    EXPECT_TRUE(texts.empty()) << "song " << n;
  }
  // A song record that does not decode yields nothing.
  ASSERT_FALSE(df_->db()->Set("no1",
                              "\xa3"
                              "abc"));
  // The record is now a well-formed MessagePack string of three bytes (0xa3 announces the length)
  // but not a song. Song 1 was readable above, so the empty result comes from the new record.
  archive.Read(1, &texts);
  EXPECT_TRUE(texts.empty());
}

// A cache too small for the archive evicts and refuses songs on the way and
// draws songs it does not hold from their outlines, yet every lyric is byte
// for byte the one the whole cache gives; it stays within its budget after
// every lyric, and comes to hold the smaller songs.
TEST_F(LyricArchiveTest, APartCacheComposesAsTheWholeCacheDoes) {
  constexpr int64_t kSongs = 400;
  // The standard fixes this engine's output for a given seed, and the draws are reduced with %
  // rather than a library distribution, so the archive is the same on every run and platform.
  std::mt19937_64 gen(38);
  std::vector<std::string> bodies(40);
  for (int64_t n = 1; n <= kSongs; ++n) {
    if (n % 23 == 0) continue;  // a gap
    std::vector<std::string> titles, texts;
    const auto entries = static_cast<int>(gen() % 8) + 1;
    for (int e = 0; e < entries; ++e) {
      titles.push_back("曲" + std::to_string(n) + "-" + std::to_string(e));
      std::string body;
      // The line count is drawn once, in the loop's initializer: 1 to 60 for songs whose number is
      // a multiple of 5 and 1 to 12 for the rest. That spread in size is what lets the check on
      // smaller songs below mean something.
      for (uint64_t l = 0, lines = gen() % (n % 5 == 0 ? 60 : 12) + 1; l < lines; ++l) {
        body += (l % 4 == 3 ? "\n" : "") + std::string(l % 2 ? " 星が光る" : "夜空に") +
                std::to_string(gen() % 1000) + "\n";
      }
      // With at most eight entries this empties only the fifth, which the list below turns into an
      // entry without a lyric. Its body is still drawn.
      texts.push_back(e % 5 == 4 ? std::string() : body);
    }
    // Built in a second pass because the entries point into `titles` and `texts`: growing those
    // vectors moves their strings and would leave earlier pointers dangling.
    std::vector<Entry> list;
    for (size_t e = 0; e < titles.size(); ++e) {
      list.push_back({titles[e].c_str(), texts[e].empty() ? nullptr : texts[e].c_str()});
    }
    writeSong(df_.get(), n, list);
    // Twelve songs, 31 to 372, claim a lyric that can't be read. The first entry always has a
    // lyric, so there is a record to delete.
    if (n % 31 == 0) {
      ASSERT_FALSE(df_->db()->Delete("no" + std::to_string(n) + "-lyric0"));
    }
  }
  // 0xd1 announces a big-endian 16-bit integer and 0x0190 is 400; the one-byte form used elsewhere
  // ends at 127.
  ASSERT_FALSE(df_->db()->Set("local-max-id", std::string("\xd1\x01\x90", 3)));  // 400
  ArchiveLyricTexts archive(df_.get());
  LyricCache whole(&archive, size_t{1} << 30, kSongs + 1);
  whole.WarmUp(0, kSongs);
  // A non-null KeepAlive marks the cache that holds the whole archive. The smaller caches must
  // return null, even the one whose budget is a single byte short.
  ASSERT_NE(whole.KeepAlive(), nullptr);
  const size_t wholeBytes = whole.stats().bytes;
  size_t songs = 0, songBytes = 0;
  for (int64_t n = 0; n <= kSongs; ++n) {
    bool held = false;
    // Gaps and songs without texts give null and are left out, so songBytes / songs is the mean
    // size of a song that has texts.
    if (const std::shared_ptr<const SongTexts> texts = whole.Peek(n, &held).Texts()) {
      ++songs;
      songBytes += texts->Bytes();
    }
  }

  for (size_t budget : {wholeBytes / 8, wholeBytes / 2, wholeBytes - 1}) {
    SCOPED_TRACE(testing::Message() << "budget " << budget << " of " << wholeBytes);
    LyricCache part(&archive, budget, kSongs + 1);
    // One smaller cache serves all 10000 seeds, so the lyrics are compared while it fills up and
    // turns songs over, not just in one state. The factor spreads the seeds: 0, 7919, 15838 and so
    // on.
    for (int64_t seed = 0; seed < 10000; ++seed) {
      ASSERT_EQ(NewLyric(df_.get(), seed * 7919, &part)->JSON(),
                NewLyric(df_.get(), seed * 7919, &whole)->JSON())
          << seed;
      ASSERT_LE(part.stats().bytes, budget);
    }
    EXPECT_EQ(part.KeepAlive(), nullptr);
    // Just short of the whole cache, every song fits but the table of counts.
    if (budget > wholeBytes / 2) continue;
    EXPECT_GT(part.stats().evictions, 0u);
    if (budget == wholeBytes / 2) {
      // Songs not held are drawn from their outlines.
      EXPECT_GT(part.stats().outlines, 0u);
      EXPECT_GT(part.stats().outlineReads, 0u);
    }
    size_t heldSongs = 0, heldBytes = 0;
    for (int64_t n = 0; n <= kSongs; ++n) {
      bool held = false;
      // Peek does not read the archive, so this counts what the lyrics above left in the cache. It
      // has to come before the Prepared calls below, which do read songs in.
      if (const std::shared_ptr<const SongTexts> texts = part.Peek(n, &held).Texts()) {
        ++heldSongs;
        heldBytes += texts->Bytes();
      }
    }
    // Also guards the division in the next check.
    ASSERT_GT(heldSongs, 0u);
    // The mean size of the held songs must be below nine tenths of the overall mean. All of it is
    // integer arithmetic: an overall mean of 1000 bytes gives a bound of 900, and 899 is the
    // largest mean that passes.
    EXPECT_LT(heldBytes / heldSongs, songBytes / songs * 9 / 10);
    // Asked for whole, a song held only by its outline is read whole.
    for (int64_t n = 0; n <= kSongs; ++n) {
      const std::shared_ptr<const SongTexts> texts = part.Prepared(n);
      const std::shared_ptr<const SongTexts> held = whole.Prepared(n);
      // Both caches must agree on whether the song has texts at all, which also makes it valid to
      // dereference `held` below.
      ASSERT_EQ(texts == nullptr, held == nullptr) << n;
      if (texts != nullptr) EXPECT_EQ(texts->TextCount(), held->TextCount()) << n;
    }
  }
  // And both as the archive itself gives them.
  for (int64_t seed = 0; seed < 300; ++seed) {
    // The loops above tie the smaller caches to the whole one; this ties the whole one to uncached
    // reads, for the first 300 of the same seeds.
    ASSERT_EQ(NewLyric(df_.get(), seed * 7919, &archive)->JSON(),
              NewLyric(df_.get(), seed * 7919, &whole)->JSON())
        << seed;
  }
}

TEST(NewLyricTest, MaximumErrors) {
  auto kvs = std::make_unique<testing_support::MemoryKVS>();
  // Taken before the store moves into `df`, which owns it from then on; the pointer stays good as
  // long as `df` does.
  testing_support::MemoryKVS* store = kvs.get();
  vesk::Vesk df(std::move(kvs));

  try {
    NewLyric(&df, 1);
    // Reached only if NewLyric returns instead of throwing. The same holds for the two cases
    // below.
    FAIL() << "no maximum stored";
  } catch (const LyricError& e) {
    // The caller can still ask the error what kind it is, since LyricError carries the archive's
    // error itself and not just its text.
    EXPECT_TRUE(e.error().IsKeyNotFound());
    EXPECT_STREQ(e.what(), "key not found");
  }

  const base::Error broken = base::Error::New("disk on fire");
  store->getError = broken;
  try {
    NewLyric(&df, 1);
    FAIL() << "store error";
  } catch (const LyricError& e) {
    EXPECT_EQ(e.error().Text(), broken.Text());
  }
  // Cleared so that the next case reads the stored zero instead of meeting this error again.
  store->getError = {};

  // Built with an explicit length because the literal "\0" would assign an empty string. One zero
  // byte is MessagePack's 0.
  store->data()["local-max-id"] = std::string(1, '\0');
  try {
    NewLyric(&df, 1);
    FAIL() << "zero maximum";
  } catch (const LyricError& e) {
    EXPECT_STREQ(e.what(), "invalid local-max-id");
  }
}

// One is the smallest positive maximum. No song is stored, so no pick finds a text and the lines
// that aren't blank must be fallback lines.
TEST(NewLyricTest, MaximumOfOneIsAccepted) {
  auto kvs = std::make_unique<testing_support::MemoryKVS>();
  kvs->data()["local-max-id"] = "\x01";
  vesk::Vesk df(std::move(kvs));
  std::unique_ptr<Lyric> lyric = NewLyric(&df, 3);
  EXPECT_EQ(lyric->MaxId, 1);
  // Without this, an empty body would pass the loop below unchecked.
  ASSERT_FALSE(lyric->Body.empty());
  for (const LyricLine& line : lyric->Body) {
    if (!line.IsBlank()) {
      EXPECT_TRUE(line.IsFallback());
    }
  }
}

TEST(NewLyricTest, NegativeMaximumComposesFallbackLines) {
  auto kvs = std::make_unique<testing_support::MemoryKVS>();
  testing_support::MemoryKVS* store = kvs.get();
  kvs->data()["local-max-id"] = "\xff";  // -1
  vesk::Vesk df(std::move(kvs));
  // Counts from here, so that the one read expected below is NewLyric's own. With a maximum of -1
  // there is no song number to draw, and so no song is looked up.
  store->gets = 0;
  std::unique_ptr<Lyric> lyric = NewLyric(&df, 3);
  EXPECT_EQ(lyric->MaxId, -1);
  EXPECT_EQ(store->gets, 1) << "only the maximum is read";
  for (const LyricLine& line : lyric->Body) {
    if (!line.IsBlank()) {
      EXPECT_TRUE(line.IsFallback());
    }
  }
}

}  // namespace
}  // namespace kelo
