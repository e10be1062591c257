#include "base/ascii.h"

#include <gtest/gtest.h>

#include <string_view>

namespace kelo::base {
namespace {

TEST(AsciiTest, FoldsOnlyAsciiLetters) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  constexpr Case kCases[] = {
      {"Content-Length", "content-length", true},
      {"CHUNKED", "chunked", true},
      {"", "", true},
      {"bytes", "byte", false},
      // '@' and '[' sit just outside A-Z; folding them would make them
      // '`' and '{'.
      {"@", "`", false},
      {"[", "{", false},
      // Bytes past ASCII compare exactly: no locale folds them.
      {"\xC3\x89", "\xC3\xA9", false},
      {"\xC3\x89", "\xC3\x89", true},
      // A difference in the last byte only.
      {"chunkeD", "chunkex", false},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(EqualsFoldAscii(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(EqualsFoldAscii(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
}

TEST(AsciiTest, StartsWithFoldsThePrefixOnly) {
  EXPECT_TRUE(StartsWithFoldAscii("HTTP://host/p", "http://"));
  EXPECT_TRUE(StartsWithFoldAscii("Bytes=0-1", "bytes="));
  EXPECT_FALSE(StartsWithFoldAscii("bytes", "bytes="));
  EXPECT_FALSE(StartsWithFoldAscii("bytes:0-1", "bytes="));
  EXPECT_TRUE(StartsWithFoldAscii("anything", ""));
}

}  // namespace
}  // namespace kelo::base
