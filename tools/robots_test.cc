/*
 * Checks how robots.txt text becomes rules and what those rules answer, without any network. In
 * the table tests each row is parsed afresh for the token "kelo-archive" and asked about a path or
 * a delay, so rows share no state and may stand in any order. One further test feeds the parser
 * random bytes and a costly pattern, and the last covers the helpers that take addresses apart.
 */
#include "tools/robots.h"

#include <gtest/gtest.h>

#include <random>

namespace kelo::tools {
namespace {

using std::chrono::milliseconds;

// Matching covers the query too, and sees this path with its escape undone, ending in "key=no:12".
constexpr std::string_view kSong = "/dir/songlist.php?key=no%3A12";

TEST(RobotsRulesTest, TheLongestMatchingRuleOfOurGroupDecides) {
  struct Case {
    std::string name;
    std::string text;
    bool allowed;
  };
  // Length is that of the whole pattern: "/dir/songlist.php" (17) beats "/dir/" (5) whichever line
  // comes first. An empty Disallow adds no rule, yet its group still counts as found, so a group
  // naming us with nothing else in it hides the "*" group and allows everything. A '$' before the
  // pattern's end is turned into "%24", which is why "/dir$/" matches nothing here.
  const Case kCases[] = {
      {"empty file", "", true},
      {"all disallowed", "User-agent: *\nDisallow: /\n", false},
      {"empty disallow allows", "User-agent: *\nDisallow:\n", true},
      {"other path", "User-agent: *\nDisallow: /private/\n", true},
      {"prefix", "User-agent: *\nDisallow: /dir/song\n", false},
      {"longer allow wins", "User-agent: *\nDisallow: /dir/\nAllow: /dir/songlist.php\n", true},
      {"longer disallow wins", "User-agent: *\nAllow: /dir/\nDisallow: /dir/songlist\n", false},
      {"allow wins a tie", "User-agent: *\nDisallow: /dir\nAllow: /dir\n", true},
      {"wildcard", "User-agent: *\nDisallow: /*.php\n", false},
      {"wildcard in the query", "User-agent: *\nDisallow: /*key=no*12\n", false},
      {"anchored end does not match", "User-agent: *\nDisallow: /*.php$\n", true},
      {"anchored end matches", "User-agent: *\nDisallow: /*%3A12$\n", false},
      {"a dollar inside is literal", "User-agent: *\nDisallow: /dir$/\n", true},
      {"our group hides *", "User-agent: *\nDisallow: /\n\nUser-agent: kelo-archive\nDisallow:\n",
       true},
      {"our group, case and version ignored",
       "User-agent: *\nAllow: /\n\nUSER-AGENT: Kelo-Archive/9.9\nDISALLOW: /dir/\n", false},
      {"other crawlers' rules do not apply", "User-agent: otherbot\nDisallow: /\n", true},
      {"agents share a group", "User-agent: otherbot\nUser-agent: kelo-archive\nDisallow: /dir/\n",
       false},
      {"groups for us add up",
       "User-agent: kelo-archive\nAllow: /x\n\nUser-agent: kelo-archive\nDisallow: /dir/\n", false},
      {"comments and CR LF", "# hi\r\nUser-agent: * # all\r\nDisallow: /dir/ # no\r\n", false},
      {"rules before any group are ignored", "Disallow: /\nUser-agent: *\nAllow: /x\n", true},
      {"lines without a colon are ignored", "User-agent *\nDisallow /\n", true},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(RobotsRules::Parse(c.text, "kelo-archive").Allows(kSong), c.allowed) << c.name;
  }
}

// Paths and rules compared octet for octet once percent-encoding is undone,
// hex digits in either case. Every row gives the answer Python's
// urllib.robotparser gives for the same file and address.
TEST(RobotsRulesTest, PercentEncodingIsUndoneOnBothSides) {
  struct Case {
    std::string path;
    std::string rule;
    bool allowed;
  };
  // Decoding happens once: "%253A1" becomes a literal percent sign followed by "3A1", so it does
  // not match ":1". A '%' without two hex digits after it, as in "/a%b", stands for itself and so
  // equals "%25".
  const Case kCases[] = {
      {"/dir/songlist.php?key=no%3A12", "/dir/songlist.php?key=no%3A1", false},
      {"/dir/songlist.php?key=no%3A12", "/dir/songlist.php?key=no%3a1", false},
      {"/dir/songlist.php?key=no%3A12", "/dir/songlist.php?key=no:1", false},
      {"/dir/songlist.php?key=no%3A12", "/dir/songlist.php?key=no%3A2", true},
      {"/dir/songlist.php?key=no%3A12", "/dir/songlist.php?key=no%3A13", true},
      {"/dir/songlist.php?key=no%3A12", "/dir/songlist.php?key=no%253A1", true},
      {"/dir/songlist.php?key=no%3A12", "/%64ir/", false},
      {"/dir/songlist.php?key=no%3A12", "/DIR/", true},
      {"/dir/songlist.php?key=no%3A12", "/dir/songlist.php%3Fkey", false},
      {"/a%2fb", "/a/b", false},
      {"/a/b", "/a%2Fb", false},
      {"/caf%C3%A9", "/caf\xc3\xa9", false},
      {"/caf\xc3\xa9", "/caf%c3%a9", false},
      {"/a%25b", "/a%b", false},
      {"/a%b", "/a%25b", false},
      {"/a b", "/a%20b", false},
      {"/p?q=%7e", "/p?q=~", false},
      // Python knows no wildcards; these follow RFC 9309 section 2.2.3: an
      // escaped star or dollar is the character itself, not the pattern's.
      {"/x*y", "/x%2Ay", false},
      {"/xzy", "/x%2Ay", true},
      {"/x$", "/x%24$", false},
      {"/xa", "/x%24", true},
  };
  for (const Case& c : kCases) {
    // The rule is the only one in its file, so the path is refused exactly when the pattern
    // matches. It passes through the line parser first, so a '#' in a row's rule would cut it
    // short.
    EXPECT_EQ(RobotsRules::Parse("User-agent: *\nDisallow: " + c.rule + "\n", "kelo-archive")
                  .Allows(c.path),
              c.allowed)
        << c.path << " against " << c.rule;
  }
  EXPECT_FALSE(RobotsRules::DisallowAll().Allows("/"));
  EXPECT_FALSE(RobotsRules::DisallowAll().Allows("/dir/songlist.php?key=no%3A1"));
}

TEST(RobotsRulesTest, CrawlDelayOfTheChosenGroupIfItIsANumber) {
  struct Case {
    std::string text;
    // No value means the file gave no usable delay, which differs from a delay of zero.
    std::optional<milliseconds> delay;
  };
  // A value that is negative, NaN or not wholly a number leaves the delay unset. In the last row
  // our group's 1 second stands although "*" asks for 5, because the "*" groups are not read once
  // a group names us.
  const Case kCases[] = {
      {"User-agent: *\nCrawl-delay: 2\n", milliseconds(2000)},
      {"User-agent: *\nCrawl-delay: 0.25\n", milliseconds(250)},
      {"User-agent: *\nCrawl-delay: 99999999\n", milliseconds(3600000)},  // capped at an hour
      {"User-agent: *\nCrawl-delay: -1\n", std::nullopt},
      {"User-agent: *\nCrawl-delay: soon\n", std::nullopt},
      {"User-agent: *\nCrawl-delay: nan\n", std::nullopt},
      {"User-agent: other\nCrawl-delay: 5\n", std::nullopt},
      {"User-agent: *\nCrawl-delay: 5\n\nUser-agent: kelo-archive\nCrawl-delay: 1\n",
       milliseconds(1000)},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(RobotsRules::Parse(c.text, "kelo-archive").CrawlDelay(), c.delay) << c.text;
  }
}

TEST(RobotsRulesTest, AnyBytesGiveRulesAndPatternsCostBoundedTime) {
  // The fixed seed gives the same texts on every run, so a failure can be repeated.
  std::mt19937 rng(1);
  for (int round = 0; round < 200; ++round) {
    std::string text;
    const char kAlphabet[] = "User-agent:*Disallow:/Allow$\n\r# \0\xff";
    // The size less one leaves out the literal's closing NUL but keeps the NUL written inside it,
    // so that byte is drawn too.
    for (int i = 0; i < 300; ++i) text += kAlphabet[rng() % (sizeof kAlphabet - 1)];
    RobotsRules rules = RobotsRules::Parse(text, "kelo-archive");
    // The answer is not checked: any is acceptable, as long as parsing and matching come to an
    // end.
    rules.Allows(kSong);
  }
  // Many stars against a long path that never matches: no exponential blow-up.
  RobotsRules rules = RobotsRules::Parse(
      "User-agent: *\nDisallow: /" + std::string(2000, '*') + "x$\n", "kelo-archive");
  // The matcher goes back only to the last star it passed, so after the 2000 stars it tries 'x'
  // once per remaining position of the path, some 5000 steps, and then gives up. No match means
  // allowed.
  EXPECT_TRUE(rules.Allows("/" + std::string(5000, 'a')));
}

TEST(RobotsRulesTest, AddressesOfTheFileAndOfAPage) {
  EXPECT_EQ(RobotsUrl("http://h:8080/a/b/"), "http://h:8080/robots.txt");
  EXPECT_EQ(RobotsUrl("https://h"), "https://h/robots.txt");
  EXPECT_EQ(RobotsUrl("h/a/"), "");
  EXPECT_EQ(PathOf("http://h:8080/a/b/"), "/a/b/");
  EXPECT_EQ(PathOf("http://h"), "/");
  // The scheme's own port is filled in, so addresses with and without ":80" give the same origin
  // string and can be compared as text.
  EXPECT_EQ(OriginOf("http://H/a/"), "http://h:80");
  EXPECT_EQ(OriginOf("http://h:80/b"), "http://h:80");
  EXPECT_EQ(OriginOf("https://h/"), "https://h:443");
  EXPECT_EQ(OriginOf("http://127.0.0.2:8080/x"), "http://127.0.0.2:8080");
  EXPECT_EQ(OriginOf("/relative"), "");
}

}  // namespace
}  // namespace kelo::tools
