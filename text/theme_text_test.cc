#include "text/theme_text.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "text/utf8.h"

namespace kelo {
namespace {

std::string fold(std::string_view s) {
  std::string out;
  FoldForTheme(s, &out);
  return out;
}

TEST(FoldForThemeTest, FoldsWidthCaseAndKana) {
  struct Case {
    const char* in;
    const char* out;
  } kCases[] = {
      {"サクラ", "さくら"},
      {"さくら", "さくら"},
      {"ｻｸﾗ", "さくら"},      // half-width katakana
      {"ｶﾞｯｺｳ", "がっこう"},  // half-width voiced mark composes
      {"カ\u3099", "が"},     // combining voiced mark composes
      {"ＬＯＶＥ", "love"},   // full-width Latin
      {"Love", "love"},
      {"１２３", "123"},
      {"桜", "桜"},
      {"ヴァイオリン", "ゔぁいおりん"},
      {"ヽヾ", "ゝゞ"},
      {"ー", "ー"},
      {"㍿", "株式会社"},
      {"ß", "ss"},
      {"a\u200Bb", "ab"},  // default ignorable dropped
      {"\xFF"
       "a",
       "\xEF\xBF\xBD"
       "a"},  // invalid byte
      {"君\u3000と", "君 と"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(fold(c.in), c.out) << c.in;
    std::string slow;
    FoldForThemeSlow(c.in, &slow);
    EXPECT_EQ(slow, c.out) << c.in;
  }
}

// The shortcut for plain lines gives exactly what ICU gives, over strings
// mixing plain characters with those that compose or decompose next to them.
TEST(FoldForThemeTest, ShortcutAgreesWithIcu) {
  const char32_t kPool[] = {'a',    'Z',    ' ',    '1',    0x3042,  0x304B, 0x30AB, 0x30FC,
                            0x4E00, 0x96E8, 0x3099, 0x309A, 0xFF76,  0xFF9E, 0xFF21, 0x00C5,
                            0x0301, 0x3000, 0x30F4, 0x30FD, 0x1F600, 0xF900};
  std::mt19937 rng(7);
  for (int i = 0; i < 20000; ++i) {
    std::string s;
    const int n = static_cast<int>(rng() % 12);
    for (int k = 0; k < n; ++k) {
      // Mostly plain characters, so that the shortcut is taken often.
      const size_t pick = rng() % 3 == 0 ? rng() % std::size(kPool) : rng() % 10;
      AppendRune(kPool[pick], &s);
    }
    std::string fast, slow;
    FoldForTheme(s, &fast);
    FoldForThemeSlow(s, &slow);
    ASSERT_EQ(fast, slow) << s;
  }
}

TEST(ParseThemeTest, AcceptsAndRejects) {
  struct Case {
    std::string raw;
    bool ok;
    const char* trimmed;
    const char* folded;
  } kCases[] = {
      {"雨", true, "雨", "雨"},
      {"  サクラ\u3000", true, "サクラ", "さくら"},
      {"I love", true, "I love", "i love"},
      {"0123456789abcdef", true, "0123456789abcdef", "0123456789abcdef"},
      {"0123456789abcdefg", false, "", ""},  // 17 characters
      {"㍿㍿㍿㍿㍿", false, "", ""},         // folds to 20
      {"", false, "", ""},
      {" \u3000\t", false, "", ""},  // a tab is a control character
      {"\u3000 ", false, "", ""},
      {"a\nb", false, "", ""},
      {std::string("a\0b", 3), false, "", ""},
      {"\x7F", false, "", ""},
      {"\xE3\x81", false, "", ""},  // cut off
      {"\xC0\xAF", false, "", ""},  // overlong
      {"\u200B", false, "", ""},    // folds to nothing
      {std::string(10240, 'a'), false, "", ""},
  };
  for (const Case& c : kCases) {
    std::string trimmed, folded, error;
    EXPECT_EQ(ParseTheme(c.raw, &trimmed, &folded, &error), c.ok) << c.raw;
    if (c.ok) {
      EXPECT_EQ(trimmed, c.trimmed);
      EXPECT_EQ(folded, c.folded);
    } else {
      EXPECT_FALSE(error.empty());
    }
  }
}

// A line that holds a theme before folding holds it after, unless what
// follows can change the theme's last character, and then the line is left
// to be folded.
TEST(HoldsBeforeFoldingTest, OnlyWhereFoldingKeepsTheTheme) {
  struct Case {
    const char* line;
    const char* theme;
    bool asIs;  // FoldsToItself(theme)
    bool held;  // HoldsBeforeFolding(line, theme)
  };
  const Case kCases[] = {
      {"明日の空", "明日", true, true},
      {"空の明日", "明日", true, true},           // at the end
      {"明日\u3099", "明日", true, false},        // a combining mark after
      {"明日\u3099 明日も", "明日", true, true},  // the second stands as it is
      {"か\u3099らす", "か", true, false},        // composes to が
      {"からす", "か", true, true},
      {"カラス", "か", true, false},  // held only after folding
      {"e\u0301t\u00E9", "e", true, false},
      {"love LOVE", "love", true, true},
      {"\xE3love", "love", true, true},   // a stray byte before
      {"love\x81", "love", true, false},  // a stray byte after
      {"ﾗﾌﾞ", "ら", true, false},
      {"アメ", "あめ", true, false},
      {"A1", "a1", true, false},
      {"雨ー", "雨ー", true, true},
      {"", "か", true, false},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(FoldsToItself(c.theme), c.asIs) << c.theme;
    EXPECT_EQ(HoldsBeforeFolding(c.line, c.theme), c.held) << c.line << " / " << c.theme;
    std::string folded;
    FoldForTheme(c.line, &folded);
    if (c.held) EXPECT_NE(folded.find(c.theme), std::string::npos) << c.line;
  }
  // Themes that fold to something else, or that hold what no line folds to.
  for (const char* theme : {"A", "カ", "ｶ", "\u3000", "é", "\u3099", "Ｌ"}) {
    EXPECT_FALSE(FoldsToItself(theme)) << theme;
  }
}

}  // namespace
}  // namespace kelo
