/*
 * Tests the JSON string writer from three sides: fixed inputs with known output, properties that
 * must hold for arbitrary bytes, and comparison with a second, plainer escaper kept in this file.
 * That escaper decides rune by rune through DecodeRune, so an error inside DecodeRune itself could
 * pass the comparison; the fixed cases do not lean on it. The last test also ties IsJSONPlain to
 * the writer's real output.
 */
#include "text/json_string.h"

#include <random>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include <cstdio>

#include "text/utf8.h"

namespace kelo {
namespace {

TEST(JSONStringTest, Escapes) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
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
    // Starting from a non-empty string shows that the writer appends and keeps what was there.
    std::string out = "pre";
    AppendJSONString(c.in, &out);
    EXPECT_EQ(out, "pre" + std::string(c.want)) << testing::PrintToString(c.in);
  }
}

// Any bytes give a document of valid UTF-8 with no raw control byte, and
// trimming stays inside its input.
TEST(JSONStringTest, AnyBytesGiveValidText) {
  auto check = [](std::string_view in) {
    std::string out;
    AppendJSONString(in, &out);
    for (size_t i = 0; i < out.size();) {
      char32_t r;
      const size_t len = DecodeRune(std::string_view(out).substr(i), &r);
      // Needed beside the next check: kInvalidRune is 0xFFFFFFFF and would pass as being at least
      // 0x20.
      ASSERT_NE(r, kInvalidRune) << testing::PrintToString(in);
      ASSERT_GE(r, 0x20u) << testing::PrintToString(in);
      i += len;
    }
    const std::string_view trimmed = TrimWhiteSpace(in);
    ASSERT_TRUE(trimmed.empty() || (trimmed.data() >= in.data() &&
                                    trimmed.data() + trimmed.size() <= in.data() + in.size()));
  };
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      const char bytes[] = {static_cast<char>(a), static_cast<char>(b)};
      check(std::string_view(bytes, 2));
    }
  }
  std::mt19937 rng(99);
  auto below = [&rng](unsigned n) {
    return std::uniform_int_distribution<unsigned>(0, n - 1)(rng);
  };
  for (int i = 0; i < 20000; ++i) {
    std::string in(below(12), '\0');
    // Gives a byte from 0x80 to 0xFF, and about one time in four clears the top bit to make it
    // ASCII: 0xE3 becomes 0x63.
    for (char& c : in) c = static_cast<char>((0x80 | below(0x80)) ^ (below(4) == 0 ? 0x80 : 0));
    check(in);
  }
}

// The escaping rune by rune through DecodeRune, as the document's rules
// say it: the writer's shortcuts for common runes must agree with it.
std::string escapedRuneByRune(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        default:
          if (b < 0x20 || b == '<' || b == '>' || b == '&') {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", b);
            out += buf;
          } else {
            out += static_cast<char>(b);
          }
      }
      ++i;
      continue;
    }
    char32_t r;
    const size_t len = DecodeRune(s.substr(i), &r);
    if (r == kInvalidRune) {
      out += "\\ufffd";
    } else if (r == 0x2028 || r == 0x2029) {
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out + "\"";
}

// Every lead byte with every pair of bytes after it, in the middle of a
// string and cut off at its end.
TEST(JSONStringTest, AgreesWithRuneByRuneEscapingOnEveryThreeBytes) {
  std::string got;
  for (int a = 0x80; a < 0x100; ++a) {
    // Steps of 7 land exactly on 0x70, then every value up to 0xC8 is visited, which covers all
    // continuation bytes and both their edges.
    for (int b = 0; b < 0x100; b += (b >= 0x70 && b < 0xC8) ? 1 : 7) {
      for (int c = 0; c < 0x100; c += (c >= 0x70 && c < 0xC8) ? 1 : 7) {
        const char bytes[] = {'x', static_cast<char>(a), static_cast<char>(b), static_cast<char>(c),
                              'y'};
        for (size_t from : {size_t{0}, size_t{1}}) {
          // Ending at 3 cuts off the third byte, 4 ends right after it, and 5 adds the y.
          for (size_t to : {size_t{3}, size_t{4}, size_t{5}}) {
            const std::string_view in(bytes + from, to - from);
            got.clear();
            AppendJSONString(in, &got);
            ASSERT_EQ(got, escapedRuneByRune(in)) << testing::PrintToString(std::string(in));
            // Every escape changes the text, so output equal to the quoted input means that
            // nothing was escaped.
            ASSERT_EQ(IsJSONPlain(in), got == "\"" + std::string(in) + "\"");
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace kelo
