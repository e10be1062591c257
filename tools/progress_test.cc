/*
 * Checks the exact text that Progress writes, byte for byte, both as plain lines and as a redrawn
 * terminal bar. The fixture supplies two string streams and a hand-set clock, so rates and
 * estimates come out the same on every run. A test moves time by assigning now_ between steps,
 * then compares the streams.
 */
#include "tools/progress.h"

#include <gtest/gtest.h>

#include <sstream>

namespace kelo::tools {
namespace {

using namespace std::chrono_literals;

class ProgressTest : public testing::Test {
 protected:
  // The lambda reads now_ at each call, so a later assignment is seen by a Progress that already
  // exists. Its start time, though, is taken once, in the constructor.
  Progress::Clock clock() {
    return [this] { return std::chrono::steady_clock::time_point() + now_; };
  }
  std::chrono::steady_clock::duration now_{0};
  std::ostringstream out_, notes_;
};

TEST_F(ProgressTest, PlainLinesCarryRateAndEstimateOfWorkedSteps) {
  Progress progress(out_, notes_, false, 10, clock());
  EXPECT_EQ(progress.RateAndEta(), "--/s  ETA --:--:--");
  // A skipped step raises the done count but not the worked one. So after no2 the rate is 1 step /
  // 2 s = 0.50/s, and the 8 steps left take 16 s.
  progress.Step("no1 skipped", false);
  now_ = 2s;
  progress.Step("no2 stored", true);
  progress.Step("no3 stored", true);
  progress.Note("no4: fetch failed");
  progress.Finish();
  // Two requests in two seconds; seven steps left at one a second.
  EXPECT_EQ(out_.str(),
            "no1 skipped  [1/10]  --/s  ETA --:--:--\n"
            "no2 stored  [2/10]  0.50/s  ETA 0:00:16\n"
            "no3 stored  [3/10]  1.00/s  ETA 0:00:07\n");
  EXPECT_EQ(notes_.str(), "no4: fetch failed\n");
}

TEST_F(ProgressTest, TerminalBarIsRedrawnInPlaceAndClearedAroundNotes) {
  Progress progress(out_, notes_, true, 4, clock());
  now_ = 1s;
  progress.Step("no1 stored", true);
  progress.Step("no2 stored", true);
  progress.Note("no3: failed");
  progress.Finish();
  // Two of four steps fill 2 * 30 / 4 = 15 cells. The string is expected twice: once from the
  // step, and once redrawn after the note, with a bare clear between them.
  const std::string bar2 =
      "\r\x1b[K[###############---------------] 2/4  2.00/s  ETA 0:00:01  no2 stored";
  EXPECT_EQ(out_.str(),
            "\r\x1b[K[#######-----------------------] 1/4  1.00/s  ETA 0:00:03  no1 stored" + bar2 +
                "\r\x1b[K" + bar2 + "\n");
  EXPECT_EQ(notes_.str(), "no3: failed\n");
}

TEST_F(ProgressTest, TheRedrawnLineFitsTheTerminal) {
  struct Case {
    int columns;
    std::string line;  // what the second redraw shows
  };
  // The text around the bar takes 61 characters plus the opening bracket. At 80 columns that
  // leaves 80 - 2 - 61 = 17 cells; at 60 the bar stops at its minimum of 10 and the line is cut to
  // 59.
  const Case kCases[] = {
      {0,
       "[###############---------------] 2/4  2.00/s  ETA 0:00:01  no2 stored, 12 entries, "
       "11 lyrics"},
      {80, "[########---------] 2/4  2.00/s  ETA 0:00:01  no2 stored, 12 entries, 11 lyrics"},
      {60, "[#####-----] 2/4  2.00/s  ETA 0:00:01  no2 stored, 12 entri"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.columns);
    out_.str("");
    // Back to zero before the constructor takes its start time; otherwise, from the second case
    // on, no time would have passed and the rate would read "--/s".
    now_ = 0s;
    Progress progress(out_, notes_, true, 4, clock());
    progress.SetColumns(c.columns);
    now_ = 1s;
    progress.Step("no1 stored", true);
    progress.Step("no2 stored, 12 entries, 11 lyrics", true);
    const std::string all = out_.str();
    // The last clear sequence starts the second redraw; + 4 skips its four characters.
    EXPECT_EQ(all.substr(all.rfind("\r\x1b[K") + 4), c.line);
    if (c.columns > 0) {
      EXPECT_LT(c.line.size(), static_cast<size_t>(c.columns));
    }
  }
}

// One step in 1000 s leaves about 9.2e21 seconds, more than an int64_t holds, so the cap must
// apply before the conversion to whole seconds.
TEST_F(ProgressTest, EstimateStaysPrintableForHugeRuns) {
  Progress progress(out_, notes_, false, INT64_MAX, clock());
  now_ = 1000s;
  progress.Step("no1", true);
  EXPECT_EQ(progress.RateAndEta(), "0.00/s  ETA 99999:00:00");
}

}  // namespace
}  // namespace kelo::tools
