/*
 * Compares FormatPrefix with whole expected strings over a few dates, times and process ids.
 */
#include "server/logging/line_prefix.h"

#include <gtest/gtest.h>

namespace kelo::logging {
namespace {

struct Case {
  char letter;
  int mon, mday, hour, min, sec, usec;
  long pid;
  const char* want;
};

// tm_mon counts from 0, so 5 prints as 06. Pid 1234567 keeps its last digits, 34567, and 100000
// leaves 0, which is padded to 00000.
const Case kCases[] = {
    {'I', 0, 5, 7, 8, 9, 42, 42, "I0105 07:08:09.000042 00042 main.cc:17]"},
    {'F', 11, 31, 23, 59, 59, 999999, 1234567, "F1231 23:59:59.999999 34567 main.cc:17]"},
    {'W', 5, 1, 0, 0, 0, 0, 100000, "W0601 00:00:00.000000 00000 main.cc:17]"},
    {'E', 9, 10, 12, 0, 1, 100, 99999, "E1010 12:00:01.000100 99999 main.cc:17]"},
};

TEST(LinePrefixTest, FixedWidthFieldsAndLastFiveDigitsOfPid) {
  for (const Case& c : kCases) {
    std::tm tm{};
    tm.tm_mon = c.mon;
    tm.tm_mday = c.mday;
    tm.tm_hour = c.hour;
    tm.tm_min = c.min;
    tm.tm_sec = c.sec;
    EXPECT_EQ(FormatPrefix(c.letter, tm, c.usec, c.pid, "main.cc", 17), c.want);
  }
}

}  // namespace
}  // namespace kelo::logging
