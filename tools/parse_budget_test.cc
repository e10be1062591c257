#include "tools/parse_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tools/store_page.h"

namespace kelo::tools {
namespace {

TEST(ParseBudgetTest, AJobWaitsWhileOthersHoldTheBudget) {
  ParseBudget budget(10);
  EXPECT_EQ(budget.Take(6, nullptr), 6u);
  // 6 of 10 are held: 5 more must wait, here until the stop it polls.
  int polls = 0;
  EXPECT_EQ(budget.Take(5, [&] { return ++polls > 3; }), 0u);
  EXPECT_GT(polls, 3);
  EXPECT_EQ(budget.Take(4, nullptr), 4u);  // what is free is taken at once
  budget.Give(6);
  EXPECT_EQ(budget.Take(5, nullptr), 5u);
  budget.Give(5);
  budget.Give(4);
  // More than the whole budget takes the whole budget: a page alone fits.
  EXPECT_EQ(budget.Take(1000, nullptr), 10u);
}

TEST(ParseBudgetTest, ManyJobsNeverHoldMoreThanTheBudget) {
  ParseBudget budget(10);
  std::atomic<int> held{0}, most{0};
  std::vector<std::thread> jobs;
  for (int j = 0; j < 8; ++j) {
    jobs.emplace_back([&, j] {
      for (int i = 0; i < 200; ++i) {
        const size_t want = 1 + static_cast<size_t>((i + j) % 5);
        const size_t got = budget.Take(want, nullptr);
        ASSERT_EQ(got, want);
        const int now = held += static_cast<int>(got);
        for (int m = most; now > m && !most.compare_exchange_weak(m, now);) {
        }
        held -= static_cast<int>(got);
        budget.Give(got);
      }
    });
  }
  for (std::thread& t : jobs) t.join();
  EXPECT_LE(most.load(), 10);
  EXPECT_GE(most.load(), 2);
}

TEST(ParseBudgetTest, WhatAPageTakesGrowsWithItsSizeUpToTheCap) {
  struct Case {
    size_t bytes;
    size_t pieces;
  };
  const Case kCases[] = {{0, 4096}, {950, 4096 + 475}, {4'000'000, 1 << 20}};
  for (const Case& c : kCases) EXPECT_EQ(PiecesFor(c.bytes, 1 << 20), c.pieces) << c.bytes;
}

// A page of more pieces than its share is refused as such, so that the run
// can take the whole cap and parse it again.
TEST(ParseBudgetTest, APageOverItsShareSaysSo) {
  std::string html =
      "<html><head><title>赤とんぼ - 歌詞一覧</title></head><body>"
      "<div id=\"contents_outline\">";
  for (int i = 0; i < 1000; ++i) html += "<b>t</b>";
  html += "</div></body></html>";
  vesk::Song song(1, nullptr);
  song.HTML = html;
  StoredPage page;
  PageFailure failure;
  EXPECT_FALSE(ExtractPage(song, &page, &failure, PiecesFor(html.size(), 1 << 20) / 4));
  EXPECT_TRUE(failure.tooManyPieces) << failure.message;
  failure = PageFailure{};
  EXPECT_TRUE(ExtractPage(song, &page, &failure, kMaxPagePieces)) << failure.message;
  EXPECT_EQ(page.entries, 1000);
}

}  // namespace
}  // namespace kelo::tools
