/*
 * Checks how a lyric is rendered, how one pick qualifies, trims, fills up and shuffles lines, and
 * how picks are laid out into six shapes. The peer sets a lyric's range, seed, generator and text
 * source directly, so pick and composition tests run on FakeTexts in place of an archive. The fake
 * notes each song number read, which shows the tests both the tries a pick spent and the order of
 * picks. seedOfShape finds a seed whose first draw selects a wanted row of kShapes, so those tests
 * depend on the shape being drawn first.
 */
#include "server/lyric/lyric.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/lyric_builder.h"

namespace kelo {

// Reaches the composer's internals: builds a lyric over any LyricTexts
// without an archive handle.
class LyricTestPeer {
 public:
  // Seeds rng_ here because Pick goes straight to line selection without passing through
  // generateLyric. The lyric gets a plain pointer, so `texts` must outlive it; the tests see to
  // that by declaring the fake first.
  static std::unique_ptr<Lyric> Bind(int64_t maxId, int64_t seed, LyricTexts* texts) {
    auto lyric = std::make_unique<Lyric>();
    lyric->MaxId = maxId;
    lyric->Seed = seed;
    lyric->rng_ = Random(seed);
    lyric->texts_ = texts;
    return lyric;
  }
  static std::unique_ptr<Lyric> Compose(int64_t maxId, int64_t seed, LyricTexts* texts) {
    auto lyric = Bind(maxId, seed, texts);
    lyric->generateLyric();
    return lyric;
  }
  // Composes again from the seed, over a new Body.
  static void Regenerate(Lyric* lyric) {
    lyric->Body.clear();
    lyric->generateLyric();
  }
  static std::vector<LyricLine> Pick(Lyric* lyric, int numLines) {
    return lyric->selectLinesFromLyric(numLines);
  }
};

namespace {

using Lines = std::vector<LyricLine>;

// Songs as lists of (title, lyric text); every read is recorded.
class FakeTexts : public LyricTexts {
 public:
  void Add(int64_t n, std::string title, std::string body) {
    songs_[n].push_back(
        {std::make_shared<const vesk::SongLyric>(std::move(body)), std::move(title)});
  }
  void Read(int64_t n, std::vector<LyricText>* texts) override {
    // Recorded before the lookup, so a try that finds no song counts too.
    reads.push_back(n);
    auto it = songs_.find(n);
    if (it == songs_.end()) {
      texts->clear();
    } else {
      *texts = it->second;
    }
  }
  std::vector<int64_t> reads;

 private:
  std::map<int64_t, std::vector<LyricText>> songs_;
};

// The smallest seed from 0 up whose first Below(6) gives `shape`. For shape 3 that is seed 0,
// whose first such draw is 3. `shape` must be under 6, as nothing else ends the search.
int64_t seedOfShape(uint64_t shape) {
  for (int64_t seed = 0;; ++seed) {
    if (Random(seed).Below(6) == shape) return seed;
  }
}

void expectFallback(const Lines& lines, size_t count) {
  ASSERT_EQ(lines.size(), count);
  for (const LyricLine& line : lines) {
    EXPECT_TRUE(line.IsFallback());
    EXPECT_EQ(line.Body(), kFallbackLine);
    EXPECT_FALSE(line.Source());
  }
}

TEST(LyricRenderTest, StringJoinsWithLineFeeds) {
  using testing_support::LyricBuilder;
  EXPECT_EQ(LyricBuilder().Line("a", 1, "A").Blank().Line("b", 1, "A").Build(1, 1).String(),
            "a\n\nb");
  EXPECT_EQ(LyricBuilder().Line("a", 1, "A").Line("b", 1, "A").Build(1, 1).String(), "a\nb");
  EXPECT_EQ(LyricBuilder().Build(1, 1).String(), "");
}

TEST(LyricRenderTest, JSON) {
  using testing_support::LyricBuilder;
  Lyric lyric = LyricBuilder().Line("x", 7, "A").Blank().Fallback().Build(120, 42);
  EXPECT_EQ(lyric.JSON(),
            R"({"MaxId":120,"Seed":42,"Body":[{"Source":{"No":7,"Title":"A"},"Body":"x"},null,)"
            R"({"Source":null,"Body":"エラーだよぉ"}]})");
  std::string appended = "prefix";
  lyric.AppendJSON(&appended);
  EXPECT_EQ(appended, "prefix" + lyric.JSON());

  // A line at two positions is written in full at each; titles are escaped too.
  lyric = LyricBuilder()
              .Line("<歌>\t&", 3, "\"T\"")
              .Again()
              .Build(std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min());
  // Quotes get a backslash, while the angle brackets, the ampersand and the tab become four-digit
  // hex escapes; the other characters stay as UTF-8.
  const std::string one =
      R"({"Source":{"No":3,"Title":"\"T\""},"Body":"\u003c歌\u003e\u0009\u0026"})";
  EXPECT_EQ(lyric.JSON(), R"({"MaxId":9223372036854775807,"Seed":-9223372036854775808,"Body":[)" +
                              one + "," + one + "]}");
}

// A text qualifies when twice its usable lines reach the number asked for: three lines serve a
// request for six but not for seven. With fewer lines than asked it repeats them, with more it is
// returned whole. The maximum is 0, so every try reads song 0.
TEST(PickTest, QualifiesFillsUpAndShuffles) {
  struct Case {
    const char* text;
    int numLines;
    size_t size;      // entries returned
    size_t distinct;  // distinct records among them; 0: fallback
  };
  constexpr Case kCases[] = {
      {"only\n \n\xE3\x80\x80\n", 2, 2, 1},  // one usable line fills a pair
      {"a\nb\nc", 7, 7, 0},                  // 3 * 2 < 7
      {"a\nb\nc", 6, 6, 3},
      {"a\nb\nc\nd\ne", 2, 5, 5},  // more than asked: all of them
      {"a\nb\nc\nd\ne", 1, 5, 5},
      {"\n \n\t\n", 1, 1, 0},  // nothing usable
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.text << " / " << c.numLines);
    FakeTexts texts;
    texts.Add(0, "T", c.text);
    auto lyric = LyricTestPeer::Bind(0, 1, &texts);
    Lines got = LyricTestPeer::Pick(lyric.get(), c.numLines);
    if (c.distinct == 0) {
      expectFallback(got, static_cast<size_t>(c.numLines));
      EXPECT_EQ(texts.reads.size(), 100u);
      continue;
    }
    ASSERT_EQ(got.size(), c.size);
    std::set<std::string_view> records;
    for (const LyricLine& l : got) {
      records.insert(l.Body());
      EXPECT_EQ(l.Source()->No, 0);
      EXPECT_EQ(l.Source()->Title, "T");
    }
    EXPECT_EQ(records.size(), c.distinct);
  }
}

TEST(PickTest, ShuffleReordersLines) {
  FakeTexts texts;
  texts.Add(0, "T", "1\n2\n3\n4\n5\n6\n7\n8");
  // One seed could leave the first line in place by chance, so twenty seeds must put at least four
  // different lines first.
  std::set<std::string> firsts;
  for (int64_t seed = 0; seed < 20; ++seed) {
    auto lyric = LyricTestPeer::Bind(0, seed, &texts);
    // Copied into a string because the view points into text that goes away with this round's
    // lyric.
    firsts.insert(std::string(LyricTestPeer::Pick(lyric.get(), 1).front().Body()));
  }
  EXPECT_GT(firsts.size(), 3u);
}

TEST(PickTest, TrimsAndKeepsInnerSpace) {
  FakeTexts texts;
  // The literal is split because the `a` after \x80 would be read as another hex digit. Of its
  // four lines, the two holding just ideographic spaces or a tab drop out; the others lose the
  // white space at their ends, no-break space and carriage returns included, but keep what is
  // inside.
  texts.Add(0, "T",
            " \xE3\x80\x80"
            "a b\r\n\xE3\x80\x80\xE3\x80\x80\n\t\n\xC2\xA0\xE6\xAD\x8C\xE3\x80\x80\xE8\xA9\x9E\r");
  auto lyric = LyricTestPeer::Bind(0, 1, &texts);
  std::set<std::string> bodies;
  for (const LyricLine& l : LyricTestPeer::Pick(lyric.get(), 1)) {
    bodies.insert(std::string(l.Body()));
  }
  EXPECT_EQ(bodies, (std::set<std::string>{"a b", "歌\xE3\x80\x80詞"}));
}

TEST(PickTest, FailedTriesDrawAgainFromZeroToMaxId) {
  FakeTexts texts;
  // Numbers 0 and 2 have no song and song 1 has only white space, so only a draw of 3 can end the
  // tries with a line.
  texts.Add(3, "only usable", "x");
  texts.Add(1, "empty", " ");
  auto lyric = LyricTestPeer::Bind(3, 5, &texts);
  Lines got = LyricTestPeer::Pick(lyric.get(), 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Source()->No, 3);
  EXPECT_EQ(got[0].Source()->Title, "only usable");
  EXPECT_EQ(texts.reads.back(), 3);
  for (int64_t n : texts.reads) EXPECT_TRUE(n >= 0 && n <= 3) << n;

  // Song number 0 is drawn too.
  std::set<int64_t> drawn;
  // With no songs every try fails, so the reads are a full run of draws, long enough for all four
  // numbers to turn up.
  FakeTexts none;
  auto empty = LyricTestPeer::Bind(3, 5, &none);
  LyricTestPeer::Pick(empty.get(), 1);
  drawn.insert(none.reads.begin(), none.reads.end());
  EXPECT_EQ(drawn, (std::set<int64_t>{0, 1, 2, 3}));
}

TEST(PickTest, ExtremeMaximums) {
  FakeTexts texts;
  auto negative = LyricTestPeer::Bind(-5, 1, &texts);
  expectFallback(LyricTestPeer::Pick(negative.get(), 2), 2);
  EXPECT_TRUE(texts.reads.empty());

  // Zero to INT64_MAX is 2^63 numbers, a count that no longer fits in int64_t; a range that
  // wrapped could show as a negative song number.
  auto huge = LyricTestPeer::Bind(std::numeric_limits<int64_t>::max(), 1, &texts);
  expectFallback(LyricTestPeer::Pick(huge.get(), 1), 1);
  ASSERT_EQ(texts.reads.size(), 100u);
  for (int64_t n : texts.reads) EXPECT_GE(n, 0);
}

// Positions (from 1) of the blank entries and of each catch record.
struct Shape {
  size_t entries;
  std::vector<size_t> blanks;
  std::vector<std::vector<size_t>> catches;  // positions sharing one record
};
// Row s is the shape for a first draw of s. In row 1, ten entries have blanks at 5 and 8 and one
// catch line at both 6 and 9. Row 3 has a two-line catch with each line used once, so its lists
// hold one position each.
const Shape kShapes[] = {
    {13, {3, 6, 10}, {}}, {10, {5, 8}, {{6, 9}}},          {14, {5, 10}, {{6, 11}, {8, 13}}},
    {7, {3}, {{4}, {6}}}, {12, {5, 8}, {{1, 9}, {3, 11}}}, {2, {}, {}},
};

TEST(ComposeTest, ShapeTable) {
  FakeTexts texts;
  for (int64_t n = 1; n <= 40; ++n) {
    texts.Add(n, "S" + std::to_string(n), "l1 " + std::to_string(n) + "\nl2\nl3\nl4");
  }
  for (uint64_t s = 0; s < std::size(kShapes); ++s) {
    SCOPED_TRACE(testing::Message() << "shape " << s);
    const Shape& shape = kShapes[s];
    auto lyric = LyricTestPeer::Compose(40, seedOfShape(s), &texts);
    const Lines& body = lyric->Body;
    ASSERT_EQ(body.size(), shape.entries);

    std::vector<size_t> blanks;
    std::vector<std::pair<LyricLine, std::vector<size_t>>> positions;
    for (size_t i = 0; i < body.size(); ++i) {
      if (body[i].IsBlank()) {
        blanks.push_back(i + 1);
        continue;
      }
      EXPECT_FALSE(body[i].IsFallback());
      // Equality compares the prepared song, text and line number, not the words, so `l2` from two
      // songs counts as two lines.
      auto same = std::find_if(positions.begin(), positions.end(),
                               [&](const auto& p) { return p.first == body[i]; });
      if (same == positions.end()) {
        positions.push_back({body[i], {i + 1}});
      } else {
        same->second.push_back(i + 1);
      }
    }
    EXPECT_EQ(blanks, shape.blanks);
    // Every text position holds a line of its own, except the catch
    // positions, which share theirs.
    std::vector<std::vector<size_t>> shared;
    for (const auto& [record, at] : positions) {
      if (at.size() > 1) shared.push_back(at);
    }
    std::vector<std::vector<size_t>> want;
    for (const auto& at : shape.catches) {
      // A catch line used once, as in row 3, shares its record with no other position, so it is
      // left out here; the next test covers it.
      if (at.size() > 1) want.push_back(at);
    }
    std::sort(shared.begin(), shared.end());
    EXPECT_EQ(shared, want);
    const std::string text = lyric->String();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), static_cast<long>(shape.entries - 1));
  }
}

TEST(ComposeTest, CatchIsPickedBeforeTheFirstPosition) {
  // One one-line text per song: each pick is exactly one read, so the reads
  // give the order of the picks.
  FakeTexts texts;
  // Number 0 is filled too, so no draw in range can fail and cost an extra read.
  for (int64_t n = 0; n <= 1000; ++n) texts.Add(n, "S", "line " + std::to_string(n));
  for (uint64_t s = 1; s <= 4; ++s) {
    SCOPED_TRACE(testing::Message() << "shape " << s);
    texts.reads.clear();
    auto lyric = LyricTestPeer::Compose(1000, seedOfShape(s), &texts);
    const Shape& shape = kShapes[s];
    ASSERT_FALSE(texts.reads.empty());
    const int64_t catchSong = texts.reads[0];
    std::set<size_t> catchAt;
    for (const auto& at : shape.catches) catchAt.insert(at.begin(), at.end());
    // Read 0 went to the catch, so the other positions take the reads from 1 on, in order. In
    // shape 1, position 1 comes from read 1 while positions 6 and 9 come from read 0.
    size_t nextRead = 1;
    for (size_t i = 0; i < lyric->Body.size(); ++i) {
      if (lyric->Body[i].IsBlank()) continue;
      if (catchAt.count(i + 1)) {
        EXPECT_EQ(lyric->Body[i].Source()->No, catchSong) << "position " << i + 1;
      } else {
        ASSERT_LT(nextRead, texts.reads.size());
        EXPECT_EQ(lyric->Body[i].Source()->No, texts.reads[nextRead++]) << "position " << i + 1;
      }
    }
    EXPECT_EQ(nextRead, texts.reads.size());
    // A pair picked from a one-line text is one line twice.
    if (shape.catches.size() == 2) {
      EXPECT_EQ(lyric->Body[shape.catches[0][0] - 1], lyric->Body[shape.catches[1][0] - 1]);
    }
  }
}

TEST(ComposeTest, SameSeedSameLyric) {
  FakeTexts texts;
  for (int64_t n = 1; n <= 30; ++n) {
    texts.Add(n, "A" + std::to_string(n), "a\nb " + std::to_string(n) + "\nc\nd\ne");
    texts.Add(n, "B" + std::to_string(n), "x " + std::to_string(n) + "\ny");
  }
  std::set<std::string> documents;
  for (int64_t seed : {0, 1, -1, 42}) {
    auto first = LyricTestPeer::Compose(30, seed, &texts);
    auto second = LyricTestPeer::Compose(30, seed, &texts);
    EXPECT_EQ(first->JSON(), second->JSON());
    // Composing again restarts the generator from the seed.
    LyricTestPeer::Regenerate(first.get());
    EXPECT_EQ(first->JSON(), second->JSON());
    documents.insert(first->JSON());
  }
  EXPECT_EQ(documents.size(), 4u);
}

TEST(ComposeTest, NoUsableSongGivesFallbackShapes) {
  FakeTexts texts;
  // Both ways to fail occur: song 1 exists without a usable line, and the other numbers up to 5
  // have no song.
  texts.Add(1, "blank", " \n\xE3\x80\x80");
  for (uint64_t s = 0; s < std::size(kShapes); ++s) {
    SCOPED_TRACE(testing::Message() << "shape " << s);
    auto lyric = LyricTestPeer::Compose(5, seedOfShape(s), &texts);
    ASSERT_EQ(lyric->Body.size(), kShapes[s].entries);
    size_t blanks = 0;
    for (const LyricLine& l : lyric->Body) {
      if (l.IsBlank()) {
        ++blanks;
        continue;
      }
      EXPECT_TRUE(l.IsFallback());
      EXPECT_EQ(l.Body(), kFallbackLine);
    }
    EXPECT_EQ(blanks, kShapes[s].blanks.size());
    EXPECT_EQ(lyric->JSON().find("\"Source\":{"), std::string::npos);
  }
}

}  // namespace
}  // namespace kelo
