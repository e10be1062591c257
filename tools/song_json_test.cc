#include "tools/song_json.h"

#include <gtest/gtest.h>

#include "tests/support/memory_kvs.h"
#include "tools/test_pages.h"
#include "vesk/vesk.h"

namespace kelo::tools {
namespace {

TEST(AppendJSONStringTest, EscapesAndRepairsWhatJSONCannotCarry) {
  struct Case {
    std::string text;
    std::string json;
  };
  const Case kCases[] = {
      {"", R"("")"},
      {"赤とんぼ ω", "\"赤とんぼ ω\""},
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {"\n\r\t\b\f\x01\x1f\x7f", "\"\\n\\r\\t\\u0008\\u000c\\u0001\\u001f\x7f\""},
      {std::string("a\0b", 3), R"("a\u0000b")"},
      {"\xff", "\"\xEF\xBF\xBD\""},                                  // never in UTF-8
      {"\xe8\xb5", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                  // cut short
      {"\xc0\xaf", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                  // overlong
      {"\xed\xa0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // surrogate
      {"\xf4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // > U+10FFFF
      {"\xf0\x9f\x8e\xb5", "\"\xf0\x9f\x8e\xb5\""},  // U+1F3B5 passes
  };
  for (const Case& c : kCases) {
    std::string out = "x";
    AppendJSONString(&out, c.text);
    EXPECT_EQ(out, "x" + c.json) << testing::PrintToString(c.text);
  }
}

TEST(SongToJSONTest, ShowsEntriesWithTheirLinesOrWhyTheyAreMissing) {
  vesk::Vesk archive(std::make_unique<testing_support::MemoryKVS>());
  vesk::Song song(7, &archive);
  song.HTML = testing_pages::SongListPage({{"A", {"a1", "", "a\"2"}}, {"B", {}}, {"C", {"c"}}});
  song.Received = 1380000000;
  ASSERT_FALSE(song.RegenerateSongEntriesFromHTML());
  ASSERT_FALSE(song.UpdateSong());
  ASSERT_FALSE(archive.db()->Delete("no7-lyric2"));

  std::unique_ptr<vesk::Song> stored;
  ASSERT_FALSE(archive.GetSong(7, &stored));
  EXPECT_EQ(SongToJSON(*stored), R"({
  "Number": 7,
  "Received": 1380000000,
  "HTMLBytes": )" + std::to_string(song.HTML->size()) +
                                     R"(,
  "Page": "song-list",
  "Entries": [
    {"Title": "A", "HasLyric": true, "Lines": [
        "a1",
        "",
        "a\"2"
      ]},
    {"Title": "B", "HasLyric": false},
    {"Title": "C", "HasLyric": true, "LyricError": "key not found"}
  ]
}
)");

  vesk::Song bare(8, &archive);
  EXPECT_EQ(SongToJSON(bare), R"({
  "Number": 8,
  "Received": 0,
  "HTMLBytes": 0,
  "Page": "invalid: no page stored",
  "Entries": null
}
)");
}

}  // namespace
}  // namespace kelo::tools
