/*
 * Checks the logger's options at two levels: through a FlagSet filled by DeclareFlags, for the
 * usage text and the wording of a refusal, and directly on the value classes, using tables of
 * accepted and refused texts. Each table row gets a fresh value, so what remains after a refusal
 * is the starting value and not a leftover from the row before.
 */
#include "server/logging/logger_flags.h"

#include <gtest/gtest.h>

#include "server/flags/flag_set.h"
#include "server/logging/logging.h"

namespace kelo::logging {
namespace {

TEST(LoggerFlagsTest, DeclaresTheSevenOptionsWithTheirUsageAndDefaults) {
  flags::FlagSet set("/srv/kelo");
  DeclareFlags(set);
  // The options are listed by name, not in the order DeclareFlags adds them. Only stderrthreshold
  // shows a default, since SeverityValue::IsZero holds for "INFO" alone and this one starts at
  // ERROR.
  EXPECT_EQ(set.Usage(),
            "Usage of /srv/kelo:\n"
            "  -alsologtostderr\n    \tlog to standard error as well as files\n"
            "  -log_backtrace_at value\n    \twhen logging hits line file:N, emit a stack trace\n"
            "  -log_dir string\n    \tIf non-empty, write log files in this directory\n"
            "  -logtostderr\n    \tlog to standard error instead of files\n"
            "  -stderrthreshold value\n    \tlogs at or above this threshold go to stderr "
            "(default ERROR)\n"
            "  -v int\n    \tlog level for V logs\n"
            "  -vmodule value\n    \tcomma-separated list of pattern=N settings for "
            "file-filtered logging\n");
}

struct SeverityCase {
  const char* text;
  const char* error;  // "" when accepted
  Severity want;
};

// Refused rows want kError because the test starts from it. "4" and "-1" are numbers outside 0 to
// 3, while "WARN" is neither a full name nor a number, hence the different errors.
const SeverityCase kSeverityCases[] = {
    {"INFO", "", kInfo},
    {"warning", "", kWarning},
    {"Error", "", kError},
    {"fAtAl", "", kFatal},
    {"0", "", kInfo},
    {"3", "", kFatal},
    {"4", "value out of range", kError},
    {"-1", "value out of range", kError},
    {"WARN", "parse error", kError},
    {"", "parse error", kError},
    {" INFO", "parse error", kError},
};

TEST(LoggerFlagsTest, SeverityByNameInAnyCaseOrNumber) {
  for (const SeverityCase& c : kSeverityCases) {
    SCOPED_TRACE(c.text);
    SeverityValue value(kError);
    EXPECT_EQ(value.Set(c.text).Text(), c.error);
    EXPECT_EQ(value.get(), c.want);
  }
}

TEST(LoggerFlagsTest, SeverityRefusalNamesValueAndOption) {
  flags::FlagSet set("p");
  DeclareFlags(set);
  EXPECT_EQ(set.Parse({"-stderrthreshold", "loud"}).message,
            "invalid value \"loud\" for flag -stderrthreshold: parse error");
}

struct TextCase {
  const char* text;
  bool ok;
};

// Empty items pass wherever they stand, but one bad item refuses the whole list, as in "a=1,b".
const TextCase kVmoduleCases[] = {
    {"", true},       {"server=2", true}, {"a=1,b*=0,", true}, {",,x=3", true},
    {"x", false},     {"=1", false},      {"x=", false},       {"x=1=2", false},
    {"x=one", false}, {"x=-1", false},    {"a=1,b", false},
};

TEST(LoggerFlagsTest, VmoduleIsAListOfPatternEqualsLevel) {
  for (const TextCase& c : kVmoduleCases) {
    SCOPED_TRACE(c.text);
    VmoduleValue value;
    EXPECT_EQ(value.Set(c.text).ok(), c.ok);
    EXPECT_EQ(value.get(), c.ok ? c.text : "");
  }
}

const TextCase kBacktraceCases[] = {
    {"main.cc:12", true},  {"", true},     {"a:b.cc:3", true},   {"main.cc", false},
    {"main.cc:", false},   {":12", false}, {"main.cc:0", false}, {"main.cc:-4", false},
    {"main.cc:1x", false},
};

TEST(LoggerFlagsTest, BacktraceAtIsFileColonPositiveLine) {
  for (const TextCase& c : kBacktraceCases) {
    SCOPED_TRACE(c.text);
    BacktraceAtValue value;
    EXPECT_EQ(value.Set(c.text).ok(), c.ok);
    // Accepted texts come back unchanged because none has leading zeros; String rebuilds the text
    // from the parsed number.
    EXPECT_EQ(value.String(), c.ok ? c.text : "");
  }
  BacktraceAtValue value;
  ASSERT_TRUE(value.Set("a:b.cc:3").ok());
  EXPECT_EQ(value.file(), "a:b.cc");
  EXPECT_EQ(value.line(), 3);
}

}  // namespace
}  // namespace kelo::logging
