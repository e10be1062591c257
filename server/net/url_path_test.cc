/*
 * Checks path cleaning, decoding and encoding against fixed inputs, and that header names match
 * whatever their case. The decoding tests compare whole results, so they also fix what must stay
 * untouched, such as "+" in a path.
 */
#include "server/net/url_path.h"

#include <gtest/gtest.h>

#include "server/net/http.h"

namespace kelo::net {
namespace {

TEST(CleanPathTest, Cases) {
  struct Case {
    const char* in;
    const char* out;
  };
  constexpr Case kCases[] = {
      {"", "/"},
      {"/", "/"},
      {"a", "/a"},
      {"a/", "/a/"},
      {"/a/b", "/a/b"},
      {"/a/b/", "/a/b/"},
      {"//a//b//", "/a/b/"},
      {"/a/./b", "/a/b"},
      {"/a/.", "/a"},
      {"/a/..", "/"},
      {"/a/../", "/"},
      {"/../..", "/"},
      {"/../../x/", "/x/"},
      {"/a/b/../../c", "/c"},
      {"/..a/.b./...", "/..a/.b./..."},
  };
  for (const Case& c : kCases) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
}

TEST(UnescapePathTest, DecodesAndRejectsBadEscapes) {
  EXPECT_EQ(UnescapePath("/a%20b/%E6%AD%8C+x"), "/a b/\xE6\xAD\x8C+x");
  // Decoding alone does not resolve "..": the escaped dots and slash come out as plain characters,
  // for CleanPath to deal with.
  EXPECT_EQ(UnescapePath("/%2e%2E/%2F"), "/../\x2F");
  // The expected string needs its length, or it would end before the NUL byte.
  EXPECT_EQ(UnescapePath("/%00"), std::string("/\0", 2));
  for (const char* bad : {"/%", "/%4", "/%zz", "/%4g", "/a%"}) {
    EXPECT_FALSE(UnescapePath(bad).has_value()) << bad;
  }
}

TEST(EscapePathTest, KeepsPathCharactersAndEncodesTheRest) {
  EXPECT_EQ(EscapePath("/a-b_c.d~/$&+,:;=@"), "/a-b_c.d~/$&+,:;=@");
  EXPECT_EQ(EscapePath("/a b?c#d%"), "/a%20b%3Fc%23d%25");
  // Multi-byte text and line breaks must survive the round trip byte for byte.
  EXPECT_EQ(*UnescapePath(EscapePath("/\xE6\xAD\x8C\r\n")), "/\xE6\xAD\x8C\r\n");
}

TEST(HttpTypesTest, HeadersAreCaseInsensitive) {
  Request request;
  // Two spellings of one name: the lookup has to return the first entry's value.
  request.headers = {{"content-type", "a"}, {"Content-Type", "b"}};
  EXPECT_EQ(request.Header("CONTENT-TYPE"), "a");
  EXPECT_EQ(request.Header("Accept"), "");

  Response response;
  response.SetHeader("Location", "/x");
  // Appending directly gets past SetHeader and leaves a duplicate, so the next SetHeader must
  // replace both entries with one.
  response.headers.emplace_back("location", "/y");
  response.SetHeader("LOCATION", "/z");
  ASSERT_EQ(response.headers.size(), 1u);
  EXPECT_EQ(response.headers[0].second, "/z");
}

}  // namespace
}  // namespace kelo::net
