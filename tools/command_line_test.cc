/*
 * Runs the command-line parsers on literal arguments and compares both the filled fields and the
 * exact messages. Whole command lines come first, accepted and then refused, followed by a check
 * of the help text and tables for durations and sizes. Addresses are only parsed, so the host
 * names used need not exist. The tables put values on both sides of each limit, and the output
 * variables start at a value the parsers cannot produce, which shows whether a refusal left them
 * alone.
 */
#include "tools/command_line.h"

#include <gtest/gtest.h>

namespace kelo::tools {
namespace {

using std::chrono::milliseconds;

// One Command serves all the calls in turn, so a field left over from an earlier call would show
// up in a later one.
TEST(CommandLineTest, ParsesEachCommand) {
  Command cmd;
  // "--to=9" stands among options whose value is a separate argument, so both forms are covered in
  // one line.
  ASSERT_EQ(ParseCommandLine({"fetch", "--base", "http://h/d", "--from", "3", "--to=9", "--delay",
                              "250ms", "--refresh", "--db", "x.db"},
                             &cmd),
            "");
  EXPECT_EQ(cmd.verb, Verb::kFetch);
  EXPECT_EQ(cmd.base, "http://h/d/");  // the directory gets its slash
  EXPECT_EQ(cmd.from, 3);
  EXPECT_EQ(cmd.to, 9);
  EXPECT_EQ(cmd.delay, milliseconds(250));
  EXPECT_TRUE(cmd.refresh);
  EXPECT_EQ(cmd.db, "x.db");

  // An option may come before the command. After "--" the name "--odd.html" is a file, not an
  // unknown option.
  ASSERT_EQ(ParseCommandLine({"--db=a b", "import", "1.html", "dir", "--", "--odd.html"}, &cmd),
            "");
  EXPECT_EQ(cmd.verb, Verb::kImport);
  EXPECT_EQ(cmd.db, "a b");
  EXPECT_EQ(cmd.paths, (std::vector<std::string>{"1.html", "dir", "--odd.html"}));

  ASSERT_EQ(ParseCommandLine({"show", "42"}, &cmd), "");
  EXPECT_EQ(cmd.verb, Verb::kShow);
  EXPECT_EQ(cmd.number, 42);
  // The earlier import call set this to "a b"; the default is back because each parse starts from
  // a fresh Command.
  EXPECT_EQ(cmd.db, "kelo.db");

  ASSERT_EQ(ParseCommandLine({"stats"}, &cmd), "");
  EXPECT_EQ(cmd.verb, Verb::kStats);
  ASSERT_EQ(ParseCommandLine({"update-max"}, &cmd), "");
  EXPECT_EQ(cmd.verb, Verb::kUpdateMax);
  // "--bogus" alone would be refused, but help is looked for first.
  ASSERT_EQ(ParseCommandLine({"fetch", "--bogus", "--help"}, &cmd), "");
  EXPECT_EQ(cmd.verb, Verb::kHelp);
  // Gives only what fetch requires, with a range of one song, so that the expectations below see
  // the defaults.
  ASSERT_EQ(ParseCommandLine({"fetch", "--base", "https://h/", "--from", "5", "--to", "5"}, &cmd),
            "");
  EXPECT_EQ(cmd.delay, milliseconds(1000));  // polite unless told otherwise
  EXPECT_EQ(cmd.jobs, 1);
  EXPECT_TRUE(cmd.recheck);
  EXPECT_FALSE(cmd.ignoreRobots);
  EXPECT_GT(cmd.stallTimeout, milliseconds(0));  // never hangs unless told to
  EXPECT_GT(cmd.connectTimeout, milliseconds(0));
  EXPECT_EQ(cmd.maxPage, 16 << 20);

  // Each option gets a value other than its default, and the four durations differ from one
  // another, so a value stored in the wrong field is noticed. The zeros for --retries and
  // --stall-timeout are the lowest values allowed.
  ASSERT_EQ(ParseCommandLine({"fetch",
                              "--base",
                              "http://h/",
                              "--from",
                              "1",
                              "--to",
                              "2",
                              "--jobs",
                              "8",
                              "--retries=0",
                              "--retry-wait",
                              "50ms",
                              "--connect-timeout",
                              "2s",
                              "--stall-timeout",
                              "0",
                              "--page-timeout",
                              "1m",
                              "--max-page",
                              "512K",
                              "--contact",
                              "ops@example.org",
                              "--ignore-robots",
                              "--no-recheck"},
                             &cmd),
            "");
  EXPECT_EQ(cmd.jobs, 8);
  EXPECT_EQ(cmd.retries, 0);
  EXPECT_EQ(cmd.retryWait, milliseconds(50));
  EXPECT_EQ(cmd.connectTimeout, milliseconds(2000));
  EXPECT_EQ(cmd.stallTimeout, milliseconds(0));
  // In a duration "m" means minutes, 60000 ms here, while in a size it means 1 << 20 bytes.
  EXPECT_EQ(cmd.pageTimeout, milliseconds(60000));
  EXPECT_EQ(cmd.maxPage, 512 << 10);
  EXPECT_EQ(cmd.contact, "ops@example.org");
  EXPECT_TRUE(cmd.ignoreRobots);
  EXPECT_FALSE(cmd.recheck);
}

// Messages are compared in full, so a change of wording in the parser needs the same change in
// this table. The row with port 99999 ends in libcurl's own text and depends on the wording of the
// library in use.
TEST(CommandLineTest, RefusesBadInputWithAMessage) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Some rows have more than one fault and so fix the order of the checks: "fetch --refresh=yes"
  // also lacks --base, yet the option's message is expected. The number with twenty digits does
  // not fit int64_t, and "-3" after show is taken for an option because of its dash.
  const Case kCases[] = {
      {{}, "missing command (fetch, import, update-max, show or stats)"},
      {{"frobnicate"}, "unknown command \"frobnicate\""},
      {{"stats", "--verbose"}, "unknown option --verbose"},
      {{"stats", "--db"}, "--db needs a value"},
      {{"stats", "--db="}, "--db needs a directory"},
      {{"stats", "extra"}, "stats takes no argument \"extra\""},
      {{"fetch", "--from", "1", "--to", "2"}, "fetch needs --base URL"},
      {{"fetch", "--base", "ftp://h/", "--from", "1", "--to", "2"},
       "--base must be an http:// or https:// address"},
      {{"fetch", "--base", "file:///etc/", "--from", "1", "--to", "2"},
       "--base must be an http:// or https:// address"},
      {{"fetch", "--base", "http://127.0.0.1:99999/", "--from", "1", "--to", "2"},
       "--base \"http://127.0.0.1:99999/\" is not an address to fetch from: Port number was not "
       "a decimal number between 0 and 65535"},
      {{"fetch", "--base", "http://127.0.0.1:0/", "--from", "1", "--to", "2"},
       "--base \"http://127.0.0.1:0/\" is not an address to fetch from: port 0"},
      {{"fetch", "--base", "http://h/d?x=1", "--from", "1", "--to", "2"},
       "--base \"http://h/d?x=1\" is not an address to fetch from: a query or fragment, where "
       "the page's name must follow"},
      {{"fetch", "--base", "http://h/", "--from", "1"}, "fetch needs --from N and --to M"},
      {{"fetch", "--base", "http://h/", "--from", "9", "--to", "2"},
       "--from must not be above --to"},
      {{"fetch", "--base", "http://h/", "--from", "0", "--to", "2"},
       "--from needs a song number (1 or more), not \"0\""},
      {{"fetch", "--base", "http://h/", "--from", "1x", "--to", "2"},
       "--from needs a song number (1 or more), not \"1x\""},
      {{"fetch", "--base", "http://h/", "--from", "1", "--to", "99999999999999999999"},
       "--to needs a song number (1 or more), not \"99999999999999999999\""},
      {{"fetch", "--base", "http://h/", "--from", "1", "--to", "2", "--delay", "soon"},
       "--delay needs a duration such as 1s, 500ms or 0 (at most 1h), not \"soon\""},
      {{"fetch", "--refresh=yes"}, "--refresh takes no value"},
      {{"fetch", "--base", "http://h/", "--from", "1", "--to", "2", "--jobs", "0"},
       "--jobs needs a whole number from 1 to 64, not \"0\""},
      {{"fetch", "--base", "http://h/", "--from", "1", "--to", "2", "--jobs", "65"},
       "--jobs needs a whole number from 1 to 64, not \"65\""},
      {{"fetch", "--base", "http://h/", "--from", "1", "--to", "2", "--retries", "-1"},
       "--retries needs a whole number from 0 to 20, not \"-1\""},
      {{"fetch", "--base", "http://h/", "--from", "1", "--to", "2", "--stall-timeout", "2h"},
       "--stall-timeout needs a duration such as 1s, 500ms or 0 (at most 1h), not \"2h\""},
      {{"fetch", "--base", "http://h/", "--from", "1", "--to", "2", "--max-page", "2G"},
       "--max-page needs a size such as 16M or 512k (1K to 1G, any case), not \"2G\""},
      {{"fetch", "--base", "http://h/", "--from", "1", "--to", "2", "--contact", "a\r\nX: y"},
       "--contact needs one line of text"},
      {{"fetch", "--ignore-robots=no"}, "--ignore-robots takes no value"},
      {{"stats", "--jobs", "2"}, "--jobs belongs to fetch"},
      {{"update-max", "--no-recheck"}, "--no-recheck belongs to fetch"},
      {{"import"}, "import needs files or a directory"},
      {{"import", "a.html", "--from", "3"},
       "--base, --from, --to, --delay and --refresh belong to fetch"},
      {{"show"}, "show needs one song number"},
      {{"show", "1", "2"}, "show needs one song number"},
      {{"show", "-3"}, "unknown option -3"},
      {{"show", "abc"}, "show needs a song number (1 or more), not \"abc\""},
  };
  for (const Case& c : kCases) {
    // Only the message is checked below, since the fields are unspecified after a failure.
    Command cmd;
    // The arguments are printed on a mismatch, as the message alone would not tell which row
    // failed.
    EXPECT_EQ(ParseCommandLine(c.args, &cmd), c.message) << testing::PrintToString(c.args);
  }
}

// 0 is a usable value of every time-out; the help says what it does.
TEST(CommandLineTest, TheHelpSaysWhatATimeOutOfZeroMeans) {
  const std::string usage(Usage());
  for (std::string option : {"--connect-timeout", "--stall-timeout", "--page-timeout"}) {
    // The leading spaces and the " D" find the option's own entry in the list rather than a
    // mention of it in running text.
    const size_t at = usage.find("  " + option + " D");
    // ASSERT rather than EXPECT, because substr would throw when given npos as its start.
    ASSERT_NE(at, std::string::npos) << option;
    // The entry ends where the next option starts a line, so a "0: " that belongs to a neighbour
    // does not count.
    const size_t next = usage.find("\n  --", at + 1);
    EXPECT_NE(usage.substr(at, next - at).find("0: "), std::string::npos) << option;
  }
}

// "60m" and "1h" hit the limit of 3600000 ms exactly and pass, while "61m" gives 3660000 and is
// refused. "nan" and "inf" fail for want of a leading digit; "1e400" has one and fails as too
// large for a double. "1H" shows that units are lower case only, unlike those of sizes.
TEST(CommandLineTest, ParsesDelays) {
  struct Case {
    std::string text;
    bool ok;
    milliseconds delay;
  };
  const Case kCases[] = {
      {"0", true, milliseconds(0)},
      {"2", true, milliseconds(2000)},
      {"1s", true, milliseconds(1000)},
      {"0.5s", true, milliseconds(500)},
      {"250ms", true, milliseconds(250)},
      {"2m", true, milliseconds(120000)},
      {"60m", true, milliseconds(3600000)},
      {"61m", false, {}},
      {"", false, {}},
      {"s", false, {}},
      {"-1s", false, {}},
      {"1h", true, milliseconds(3600000)},
      {"0.5h", true, milliseconds(1800000)},
      {"2h", false, {}},
      {"16m", true, milliseconds(960000)},
      {"1H", false, {}},
      {"1 s", false, {}},
      {"nan", false, {}},
      {"inf", false, {}},
      {"1e400", false, {}},
  };
  for (const Case& c : kCases) {
    // No accepted text gives a negative delay, so finding -7 afterwards proves that nothing was
    // written.
    milliseconds delay(-7);
    EXPECT_EQ(ParseDelay(c.text, &delay), c.ok) << c.text;
    EXPECT_EQ(delay, c.ok ? c.delay : milliseconds(-7)) << c.text;
  }
}

// "1024" and "1G" are the two limits and pass; "1023" and "2G" lie just outside. Both letter cases
// are tried, with and without "iB". The last row overflows int64_t while it is being read, before
// any scaling.
TEST(CommandLineTest, ParsesSizes) {
  struct Case {
    std::string text;
    int64_t bytes;  // 0: refused
  };
  const Case kCases[] = {
      {"1024", 1024},
      {"16M", 16 << 20},
      {"16MiB", 16 << 20},
      {"512K", 512 << 10},
      {"512k", 512 << 10},
      {"1G", 1 << 30},
      {"16m", 16 << 20},
      {"16mib", 16 << 20},
      {"1g", 1 << 30},
      {"64KiB", 64 << 10},
      {"2g", 0},
      {"1023", 0},
      {"0", 0},
      {"2G", 0},
      {"-1M", 0},
      {"M", 0},
      {"1.5M", 0},
      {"", 0},
      {"99999999999999999999", 0},
  };
  for (const Case& c : kCases) {
    int64_t bytes = -7;
    // Zero can mark a refusal in the table because the smallest size accepted is 1024.
    EXPECT_EQ(ParseSize(c.text, &bytes), c.bytes != 0) << c.text;
    EXPECT_EQ(bytes, c.bytes != 0 ? c.bytes : -7) << c.text;
  }
}

}  // namespace
}  // namespace kelo::tools
