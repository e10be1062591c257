/*
 * Checks date formatting and parsing against one known instant written in each accepted form, the
 * per-thread current date against the real clock, and the refusal of malformed texts.
 */
#include "server/net/http_date.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/wait_until.h"

namespace kelo::net {
namespace {

TEST(HttpDateTest, FormatsAndParsesAllThreeForms) {
  constexpr std::time_t kWhen = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
  EXPECT_EQ(FormatHttpDate(kWhen), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(ParseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT"), kWhen);
  EXPECT_EQ(ParseHttpDate("Sunday, 06-Nov-94 08:49:37 GMT"), kWhen);
  EXPECT_EQ(ParseHttpDate("Sun Nov  6 08:49:37 1994"), kWhen);
  EXPECT_EQ(ParseHttpDate(FormatHttpDate(1700000000)), 1700000000);
}

// The date kept for the second is that second's, and follows the clock.
TEST(HttpDateTest, CurrentDateIsTheClocks) {
  for (int i = 0; i < 3; ++i) {
    const std::time_t before = std::time(nullptr);
    const std::string current = CurrentHttpDate();
    const std::time_t after = std::time(nullptr);
    // The second may turn between the calls, so the date of either reading is accepted.
    EXPECT_TRUE(current == FormatHttpDate(before) || current == FormatHttpDate(after)) << current;
    // Waiting for a later second makes the next pass format anew; nothing follows the last.
    if (i < 2) {
      ASSERT_TRUE(testing_support::WaitUntil([&] { return std::time(nullptr) > after; }));
    }
  }
}

TEST(HttpDateTest, RejectsOtherTexts) {
  // Xyz, day 32 and hour 25 fit the layout and fail only in the final range check; the others
  // already fail on length or the GMT suffix.
  for (const char* bad : {"", "yesterday", "Sun, 06 Nov 1994 08:49:37 UTC",
                          "Sun, 06 Xyz 1994 08:49:37 GMT", "Sun, 32 Nov 1994 08:49:37 GMT",
                          "Sun, 06 Nov 1994 25:49:37 GMT", "Sun, 06 Nov 1994 08:49:37 GMT extra",
                          "Sun Nov  6 08:49:37 94", "Sun, 6 Nov 1994 08:49:37 GMT"}) {
    EXPECT_FALSE(ParseHttpDate(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace kelo::net
