#include "text/utf8.h"

#include <cstdint>
#include <iterator>
#include <random>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace kelo {
namespace {

TEST(Utf8Test, DecodeRune) {
  struct Case {
    std::string_view in;
    char32_t rune;
    size_t len;
  };
  constexpr Case kCases[] = {
      {"a", U'a', 1},
      {"\xC2\x85", 0x85, 2},
      {"\xE3\x80\x80", 0x3000, 3},
      {"\xF0\x9F\x8E\xB5", 0x1F3B5, 4},
      {"\xEF\xBF\xBD", 0xFFFD, 3},            // a real U+FFFD is valid
      {"\x80", kInvalidRune, 1},              // lone continuation byte
      {"\xC0\xA0", kInvalidRune, 1},          // overlong space
      {"\xE0\x80\xA0", kInvalidRune, 1},      // overlong
      {"\xED\xA0\x80", kInvalidRune, 1},      // surrogate
      {"\xF4\x90\x80\x80", kInvalidRune, 1},  // above U+10FFFF
      {"\xE3\x80", kInvalidRune, 1},          // cut off
      {"\xE3\x80"
       "a",
       kInvalidRune, 1},
      {"\xFF", kInvalidRune, 1},
  };
  for (const Case& c : kCases) {
    char32_t r = 0;
    EXPECT_EQ(DecodeRune(c.in, &r), c.len) << testing::PrintToString(c.in);
    EXPECT_EQ(r, c.rune) << testing::PrintToString(c.in);
  }
}

// The inline paths answer exactly as the full decoder and the full set do:
// every sequence of up to three bytes, at every length it could be cut to,
// and every code point.
TEST(Utf8Test, InlinePathsAreTheFullOnes) {
  char bytes[3];
  for (int b0 = 0; b0 < 256; ++b0) {
    // A later byte matters only after a lead that can reach it.
    const int b1End = b0 >= 0x80 ? 256 : 1, b2End = b0 >= 0xE0 ? 256 : 1;
    for (int b1 = 0; b1 < b1End; ++b1) {
      for (int b2 = 0; b2 < b2End; ++b2) {
        bytes[0] = static_cast<char>(b0);
        bytes[1] = static_cast<char>(b1);
        bytes[2] = static_cast<char>(b2);
        for (size_t len = 1; len <= 3; ++len) {
          if (len < 3 && b2 != 0) continue;
          if (len < 2 && b1 != 0) continue;
          const std::string_view in(bytes, len);
          char32_t got = 0, want = 0;
          const size_t gotLen = DecodeRune(in, &got);
          const size_t wantLen = utf8_internal::DecodeAnyRune(in, &want);
          ASSERT_EQ(gotLen, wantLen) << testing::PrintToString(std::string(in));
          ASSERT_EQ(got, want) << testing::PrintToString(std::string(in));
        }
      }
    }
  }
  for (char32_t r = 0; r <= 0x10FFFF; ++r) {
    ASSERT_EQ(IsWhiteSpace(r), utf8_internal::WhiteSpaceSetHas(r)) << static_cast<uint32_t>(r);
  }
}

TEST(Utf8Test, TrimsTheWhiteSpaceSet) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  constexpr Case kCases[] = {
      {"  a b  ", "a b"},
      {"\t\n\v\f\rx\r", "x"},
      {"\xE3\x80\x80歌\xE3\x80\x80詞\xE3\x80\x80", "歌\xE3\x80\x80詞"},  // ideographic space
      {"\xC2\x85\xC2\xA0x\xE1\x9A\x80\xE1\xA0\x8E", "x"},          // U+0085 U+00A0 U+1680 U+180E
      {"\xE2\x80\x80\xE2\x80\x8Ax\xE2\x80\xA8\xE2\x80\xA9", "x"},  // U+2000 U+200A U+2028 U+2029
      {"\xE2\x80\xAFx\xE2\x81\x9F", "x"},                          // U+202F U+205F
      {" \xE3\x80\x80 \t", ""},
      {"", ""},
      // Not in the set: zero-width space, BOM, U+200B.
      {"\xE2\x80\x8Bx\xEF\xBB\xBF", "\xE2\x80\x8Bx\xEF\xBB\xBF"},
      // Invalid bytes are not space, also when they look like a cut-off one.
      {" \xE3\x80 ", "\xE3\x80"},
      {"\x80", "\x80"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(TrimWhiteSpace(c.in), c.want) << testing::PrintToString(c.in);
  }
}

// The trim as a decode from the front gives it, character by character.
std::string_view trimDecodingAll(std::string_view s) {
  size_t begin = s.size(), end = 0;
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    const size_t len = utf8_internal::DecodeAnyRune(s.substr(i), &r);
    if (!utf8_internal::WhiteSpaceSetHas(r)) {
      if (begin == s.size()) begin = i;
      end = i + len;
    }
    i += len;
  }
  if (begin >= end) return s.substr(0, 0);
  return s.substr(begin, end - begin);
}

// The trim finds the end from the back, where a byte's meaning depends on
// the bytes before it: every string of up to five bytes drawn from the bytes
// of the set's members, their look-alikes and invalid ones, and long
// strings of whole members, cut-off ones and text, trim as the front decode
// does.
TEST(Utf8Test, TrimFromTheBackAgreesWithADecodeFromTheFront) {
  constexpr unsigned char kBytes[] = {' ',  'a',  '\t', 0x80, 0x85, 0x8A, 0x9F, 0xA0,
                                      0xA8, 0xBF, 0xC2, 0xE1, 0xE2, 0xE3, 0xF0, 0x9A};
  std::string in;
  for (size_t len = 0; len <= 5; ++len) {
    size_t total = 1;
    for (size_t i = 0; i < len; ++i) total *= std::size(kBytes);
    for (size_t code = 0; code < total; ++code) {
      in.clear();
      for (size_t i = 0, c = code; i < len; ++i, c /= std::size(kBytes)) {
        in.push_back(static_cast<char>(kBytes[c % std::size(kBytes)]));
      }
      const std::string_view got = TrimWhiteSpace(in), want = trimDecodingAll(in);
      ASSERT_EQ(got.data() - in.data(), want.data() - in.data()) << testing::PrintToString(in);
      ASSERT_EQ(got.size(), want.size()) << testing::PrintToString(in);
    }
  }
  constexpr std::string_view kPieces[] = {" ",
                                          "\xE3\x80\x80",
                                          "\xE2\x81\x9F",
                                          "\xC2\xA0",
                                          "\xE1\xA0\x8E",
                                          "\xE2\x80\x8A",
                                          "\xE2\x80\x8B",
                                          "歌",
                                          "た",
                                          "\xE3\x80",
                                          "\x80",
                                          "\xF0\x9F\x8E\xB5",
                                          "x",
                                          "\r\n"};
  std::mt19937 gen(7);
  for (int round = 0; round < 20000; ++round) {
    in.clear();
    const int pieces = static_cast<int>(gen() % 12);
    for (int i = 0; i < pieces; ++i) in += kPieces[gen() % std::size(kPieces)];
    const std::string_view got = TrimWhiteSpace(in), want = trimDecodingAll(in);
    ASSERT_EQ(got.data() - in.data(), want.data() - in.data()) << testing::PrintToString(in);
    ASSERT_EQ(got.size(), want.size()) << testing::PrintToString(in);
  }
}

}  // namespace
}  // namespace kelo
