/*
 * Runs AppendJSONString over a table of inputs and compares each result, quotes included, with the
 * exact bytes expected.
 */
#include "server/lyric/json_string.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace kelo {
namespace {

TEST(JSONStringTest, Escapes) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // The explicit length 4 keeps the NUL byte in the view, and split literals stop a following
  // letter from being read as a hex digit.
  const Case kCases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t", R"("\n\r\u0009")"},
      {std::string_view("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"<a href>&", R"("\u003ca href\u003e\u0026")"},
      {"歌詞 エラーだよぉ", "\"歌詞 エラーだよぉ\""},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"/", R"("/")"},
      // Each invalid byte on its own; the valid neighbours survive.
      {"a\xFF"
       "b",
       R"("a\ufffdb")"},
      {"\xE3\x80"
       "x",
       R"("\ufffd\ufffdx")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
  };
  for (const Case& c : kCases) {
    // Starting with "pre" shows that the output is appended and existing text kept.
    std::string out = "pre";
    AppendJSONString(c.in, &out);
    EXPECT_EQ(out, "pre" + std::string(c.want)) << testing::PrintToString(c.in);
  }
}

}  // namespace
}  // namespace kelo
