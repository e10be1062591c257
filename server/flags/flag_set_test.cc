/*
 * Runs FlagSet on literal command lines and checks the outcome: status, message, printed output,
 * final values, leftover arguments and usage text. The larger tests walk a table and build a new
 * Fixture for each row, since parsed values and leftovers stay in the set. Other tests parse one
 * set repeatedly to see what a later parse keeps or replaces, plug in a value kind of their own,
 * or call the text parsers directly. ParseOrExit ends the process, so it runs in a death test.
 * Most expected texts are compared whole, so a change of wording must be made here too.
 */
#include "server/flags/flag_set.h"

#include <gtest/gtest.h>

#include "server/flags/values.h"

namespace kelo::flags {
namespace {

using Status = ParseResult::Status;

// A set like the service's: booleans (one of them one letter long), an int, a
// string with a default.
struct Fixture {
  // Must stay the first member: members are initialised in declaration order, and the pointers
  // below come from calls on this set.
  FlagSet set{"/usr/bin/prog"};
  bool* b = set.Bool("b", false, "a one-letter boolean");
  bool* quiet = set.Bool("quiet", false, "say less");
  int64_t* n = set.Int64("n", 7, "a number");
  std::string* addr = set.String("addr", ":10080", "listen address");

  // Puts all four values in one string, so that a row also fails when parsing changes a flag it
  // should have left alone.
  std::string State() const {
    return std::string("b=") + (*b ? "1" : "0") + " quiet=" + (*quiet ? "1" : "0") +
           " n=" + std::to_string(*n) + " addr=" + *addr;
  }
  // The brackets keep argument borders visible: one empty leftover gives "[]", while no leftovers
  // give "".
  std::string Rest() const {
    std::string out;
    for (const std::string& a : set.Args()) out += "[" + a + "]";
    return out;
  }
};

constexpr char kDefaults[] = "b=0 quiet=0 n=7 addr=:10080";

struct Case {
  std::vector<std::string> args;
  Status status;
  // Has no line end of its own; the output is expected to be this text, a newline and the usage.
  const char* message;  // for kError
  const char* state;    // values after parsing (kOk only)
  const char* rest;     // leftover arguments (kOk only)
};

// Each row is one command line. A flag that needs a value takes the next argument even if it looks
// like a flag, so "-addr -n" sets addr to "-n". A boolean does not: in "-quiet false -n=1" quiet
// becomes true, "false" ends the options, and n stays 7. Messages about a known or undefined flag
// name it with one dash even when two were typed, while syntax errors repeat the argument as
// given.
const Case kCases[] = {
    {{}, Status::kOk, "", kDefaults, ""},
    // Both dash forms, "=value" and the next argument.
    {{"-n=3", "--addr=x:1"}, Status::kOk, "", "b=0 quiet=0 n=3 addr=x:1", ""},
    {{"--n", "-4", "-addr", "y"}, Status::kOk, "", "b=0 quiet=0 n=-4 addr=y", ""},
    {{"-addr="}, Status::kOk, "", "b=0 quiet=0 n=7 addr=", ""},
    {{"-addr", "-n"}, Status::kOk, "", "b=0 quiet=0 n=7 addr=-n", ""},
    {{"-addr=a=b"}, Status::kOk, "", "b=0 quiet=0 n=7 addr=a=b", ""},
    {{"-n=0x1F"}, Status::kOk, "", "b=0 quiet=0 n=31 addr=:10080", ""},
    {{"-n=010"}, Status::kOk, "", "b=0 quiet=0 n=8 addr=:10080", ""},
    {{"-n=-9223372036854775808"},
     Status::kOk,
     "",
     "b=0 quiet=0 n=-9223372036854775808 addr=:10080",
     ""},
    // A lone boolean means true; it takes a value only after "=".
    {{"-b", "--quiet"}, Status::kOk, "", "b=1 quiet=1 n=7 addr=:10080", ""},
    {{"-b=false", "-quiet=T"}, Status::kOk, "", "b=0 quiet=1 n=7 addr=:10080", ""},
    {{"-quiet", "false", "-n=1"}, Status::kOk, "", "b=0 quiet=1 n=7 addr=:10080", "[false][-n=1]"},
    // Parsing stops at a non-option, at "-" alone, and right after "--".
    {{"-n=1", "file", "-b"}, Status::kOk, "", "b=0 quiet=0 n=1 addr=:10080", "[file][-b]"},
    {{"-", "-b"}, Status::kOk, "", kDefaults, "[-][-b]"},
    {{"--", "-b", "x"}, Status::kOk, "", kDefaults, "[-b][x]"},
    {{"-b", "--", "--"}, Status::kOk, "", "b=1 quiet=0 n=7 addr=:10080", "[--]"},
    {{""}, Status::kOk, "", kDefaults, "[]"},
    // Help when h and help are not declared.
    {{"-h"}, Status::kHelp, "", "", ""},
    {{"--help", "-undefined"}, Status::kHelp, "", "", ""},
    {{"-help=1"}, Status::kHelp, "", "", ""},
    // Errors.
    {{"-x"}, Status::kError, "flag provided but not defined: -x", "", ""},
    {{"--no-such=1"}, Status::kError, "flag provided but not defined: -no-such", "", ""},
    {{"-n"}, Status::kError, "flag needs an argument: -n", "", ""},
    {{"-b", "--addr"}, Status::kError, "flag needs an argument: -addr", "", ""},
    {{"-n", "abc"}, Status::kError, "invalid value \"abc\" for flag -n: parse error", "", ""},
    {{"-n="}, Status::kError, "invalid value \"\" for flag -n: parse error", "", ""},
    {{"-n=1.5"}, Status::kError, "invalid value \"1.5\" for flag -n: parse error", "", ""},
    {{"-n=--1"}, Status::kError, "invalid value \"--1\" for flag -n: parse error", "", ""},
    {{"-n=08"}, Status::kError, "invalid value \"08\" for flag -n: parse error", "", ""},
    {{"-n=9223372036854775808"},
     Status::kError,
     "invalid value \"9223372036854775808\" for flag -n: value out of range",
     "",
     ""},
    {{"-n=99999999999999999999x"},
     Status::kError,
     "invalid value \"99999999999999999999x\" for flag -n: parse error",
     "",
     ""},
    {{"-b=yes"}, Status::kError, "invalid boolean value \"yes\" for -b: parse error", "", ""},
    {{"-n", "a\"b\n"},
     Status::kError,
     "invalid value \"a\\\"b\\n\" for flag -n: parse error",
     "",
     ""},
    {{"---x"}, Status::kError, "bad flag syntax: ---x", "", ""},
    {{"-=x"}, Status::kError, "bad flag syntax: -=x", "", ""},
    {{"--=x"}, Status::kError, "bad flag syntax: --=x", "", ""},
};

TEST(FlagSetTest, ParsesTableOfCommandLines) {
  for (const Case& c : kCases) {
    std::string where;
    for (const std::string& a : c.args) where += "[" + a + "]";
    // Names the row in every failure below, since the loop gives all rows the same source lines.
    SCOPED_TRACE(where);
    Fixture f;
    ParseResult result = f.set.Parse(c.args);
    // Ends the whole test on a wrong status, because the fields checked next depend on which
    // status it is.
    ASSERT_EQ(result.status, c.status);
    switch (c.status) {
      case Status::kOk:
        EXPECT_EQ(f.State(), c.state);
        EXPECT_EQ(f.Rest(), c.rest);
        EXPECT_EQ(result.output, "");
        break;
      case Status::kHelp:
        // Help yields the usage alone, with no message in front.
        EXPECT_EQ(result.output, f.set.Usage());
        break;
      case Status::kError:
        EXPECT_EQ(result.message, c.message);
        EXPECT_EQ(result.output, std::string(c.message) + "\n" + f.set.Usage());
        break;
    }
  }
}

TEST(FlagSetTest, UsageListsOptionsAlphabeticallyWithNonZeroDefaults) {
  Fixture f;
  // Declared out of alphabetical order on purpose, so the listing passes only if Usage sorts the
  // names.
  f.set.String("empty", "", "no default shown");
  f.set.Bool("on", true, "a boolean that defaults to true");
  f.set.Int64("zero", 0, "no default shown either");
  f.set.String("q", "say \"hi\"", "quoted default");
  // Only "-b" keeps its text on the same line; "-n" is as short, but its type name pushes the text
  // to the next line. Booleans show no type name. Defaults of false, 0 and "" are left out, and
  // string defaults are quoted and escaped.
  EXPECT_EQ(f.set.Usage(),
            "Usage of /usr/bin/prog:\n"
            "  -addr string\n    \tlisten address (default \":10080\")\n"
            "  -b\ta one-letter boolean\n"
            "  -empty string\n    \tno default shown\n"
            "  -n int\n    \ta number (default 7)\n"
            "  -on\n    \ta boolean that defaults to true (default true)\n"
            "  -q string\n    \tquoted default (default \"say \\\"hi\\\"\")\n"
            "  -quiet\n    \tsay less\n"
            "  -zero int\n    \tno default shown either\n");
}

TEST(FlagSetTest, DeclaredHelpIsAnOrdinaryOption) {
  FlagSet set("prog");
  bool* help = set.Bool("help", false, "own help");
  ParseResult result = set.Parse({"-help"});
  EXPECT_EQ(result.status, Status::kOk);
  EXPECT_TRUE(*help);
  EXPECT_EQ(set.Parse({"-h"}).status, Status::kHelp);  // h is still undeclared
}

// A custom kind refusing a value gets its own reason into the message.
class EvenValue : public Value {
 public:
  // Writes value_ only after both checks, so a refused text leaves the earlier value in place.
  base::Error Set(std::string_view text) override {
    int64_t v = 0;
    if (base::Error err = ParseInt64(text, &v)) return err;
    // Compares with 0 and not 1, because the remainder of a negative odd number is -1 in C++.
    if (v % 2 != 0) return Refused("odd number");
    value_ = v;
    return {};
  }
  std::string String() const override { return std::to_string(value_); }
  int64_t value_ = 2;
};

TEST(FlagSetTest, CustomValueReportsItsOwnReason) {
  FlagSet set("prog");
  // Var takes over the object and hands back a pointer to it as a Value; the cast is valid because
  // the object was made as an EvenValue.
  auto* even = static_cast<EvenValue*>(set.Var(std::make_unique<EvenValue>(), "even", "even"));
  EXPECT_EQ(set.Parse({"-even", "4"}).status, Status::kOk);
  EXPECT_EQ(even->value_, 4);
  EXPECT_EQ(set.Parse({"-even=3"}).message, "invalid value \"3\" for flag -even: odd number");
  EXPECT_EQ(even->value_, 4);
  // Still shows default 2 though the value is now 4: usage reports the value held at declaration.
  // The type reads "value" because EvenValue names none.
  EXPECT_NE(set.Usage().find("  -even value\n    \teven (default 2)\n"), std::string::npos);
}

// Whatever parsing left over is named in one line, however it looks.
// A kind of our own tests the refusal it gets back: the shared values come
// back, each of its own kind, so "out of range" is told from "not a number"
// without reading the text.
TEST(FlagSetTest, ParsersRefuseWithTheSharedValues) {
  struct Case {
    const char* text;
    const base::Error* want;  // null: accepted
  };
  // The magnitude 0x8000000000000000 is accepted only with a minus sign, as INT64_MIN. Digits
  // followed by "x" are a syntax error even when the number is also too large.
  const Case kCases[] = {
      {"0x7fffffffffffffff", nullptr},
      {"-0x8000000000000000", nullptr},
      {"0x8000000000000000", &ErrRange},
      {"99999999999999999999", &ErrRange},
      {"9999999999999999999x", &ErrParse},
      {"", &ErrParse},
      {"--1", &ErrParse},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    // Starts at 7, which no row parses to, so that a write on failure would show.
    int64_t v = 7;
    base::Error err = ParseInt64(c.text, &v);
    EXPECT_EQ(err.kind(), c.want ? c.want->kind() : base::Error::Kind::kNone);
    if (c.want) EXPECT_EQ(v, 7);
  }
  // Both kinds also count as invalid arguments, so a caller may test for the general case or tell
  // the two apart.
  EXPECT_TRUE(ErrParse.IsInvalidArgument());
  EXPECT_NE(ErrParse.kind(), ErrRange.kind());
  EXPECT_TRUE(ErrRange.IsInvalidArgument());
  EXPECT_EQ(ErrParse.Text(), "parse error");
  EXPECT_EQ(ErrRange.Text(), "value out of range");
  bool b = false;
  EXPECT_TRUE(ParseBool("yes", &b).IsParse());
}

TEST(FlagSetTest, IgnoredArgumentsNamedInOneLine) {
  constexpr char kNonOption[] = "ignored arguments (options end at the first non-option): ";
  constexpr char kDashes[] = "ignored arguments (options end at \"--\"): ";
  // An argument is quoted when it is empty or holds a space, a newline or a quote; plain UTF-8
  // text stays as it is. In "-- --" the first ends the options and the second is the leftover that
  // gets named.
  struct {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{}, ""},
      {{"-quiet", "-n=1"}, ""},
      {{"--"}, ""},
      {{"-quiet", "false", "-addr=127.0.0.1:18512", "-n", "3"},
       std::string(kNonOption) + "false -addr=127.0.0.1:18512 -n 3\n"},
      {{"-n", "1", "stray"}, std::string(kNonOption) + "stray\n"},
      {{"-", "-n=2"}, std::string(kNonOption) + "- -n=2\n"},
      {{"-b", "--", "-n=2"}, std::string(kDashes) + "-n=2\n"},
      {{"--", "--"}, std::string(kDashes) + "--\n"},
      {{"a b", "", "x\ny", "say \"hi\"", "\xE6\xAD\x8C"},
       std::string(kNonOption) + "\"a b\" \"\" \"x\\ny\" \"say \\\"hi\\\"\" \xE6\xAD\x8C\n"},
  };
  for (const auto& c : cases) {
    std::string where;
    for (const std::string& a : c.args) where += "[" + a + "]";
    SCOPED_TRACE(where);
    Fixture f;
    ASSERT_EQ(f.set.Parse(c.args).status, Status::kOk);
    EXPECT_EQ(f.set.IgnoredArguments(), c.line);
  }
  // A second parse forgets how the first one ended.
  Fixture f;
  ASSERT_EQ(f.set.Parse({"--", "x"}).status, Status::kOk);
  ASSERT_EQ(f.set.Parse({"x"}).status, Status::kOk);
  EXPECT_EQ(f.set.IgnoredArguments(), std::string(kNonOption) + "x\n");
}

TEST(FlagSetDeathTest, ParseOrExitPrintsAndExitsWithStatus2) {
  // The first element is the program path and is skipped; parsed as an argument, it would end the
  // options before "-help". The usage shows the name given to FlagSet instead.
  const char* help[] = {"/bin/prog", "-help"};
  // The Fixture is built inside the statement, so it lives in the child process. Asking for help
  // exits with 2, just as an error does.
  EXPECT_EXIT(
      {
        Fixture f;
        f.set.ParseOrExit(2, help);
      },
      testing::ExitedWithCode(2), "Usage of /usr/bin/prog:\n");
  const char* bad[] = {"/bin/prog", "-x"};
  EXPECT_EXIT(
      {
        Fixture f;
        f.set.ParseOrExit(2, bad);
      },
      testing::ExitedWithCode(2), "flag provided but not defined: -x\nUsage of");
}

}  // namespace
}  // namespace kelo::flags
