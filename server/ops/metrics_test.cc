/*
 * Checks the metrics registry and the lyric and cache metrics built on it, largely through the
 * text that a scrape returns, compared whole or searched for single lines. Each test builds its
 * own Registry, so no series carries over from one test to another. Counts are made through the
 * pointers that the Add functions return, while series backed by a function get their value only
 * when Text runs, so whatever a test changes it changes before that call.
 */
#include "server/ops/metrics.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include "server/ops/cache_metrics.h"
#include "server/ops/lyric_metrics.h"
#include "tests/support/lyric_builder.h"

namespace kelo::ops {
namespace {

// The whole output is compared, so order and number format count too: families come in the order
// of registration, the two jobs_total series share one HELP and one TYPE line, and 7.0 is written
// as 7.
TEST(RegistryTest, WritesEachTypeInTheTextFormat) {
  Registry registry;
  registry.AddCounter("jobs_total", "Jobs done.", {{"kind", "a"}})->Add(3);
  registry.AddCounter("jobs_total", "Jobs done.", {{"kind", "b"}})->Add();
  registry.AddGauge("temperature", "Now.")->Set(-1.5);
  registry.AddGaugeFunc("queue_length", "Waiting.", [] { return 7.0; });
  Histogram* h = registry.AddHistogram("latency_seconds", "Took.", {{"route", "x"}}, {0.1, 1});
  // With bounds 0.1 and 1, the values 0.05 and 0.1 fall in the first bucket, 0.5 in the second and
  // 30 only in +Inf. Bucket counts are cumulative, hence 2, 3 and 4, and the sum is 0.05 + 0.1 +
  // 0.5 + 30 = 30.65.
  h->Observe(0.05);
  h->Observe(0.1);  // a bound belongs to its own bucket
  h->Observe(0.5);
  h->Observe(30);
  EXPECT_EQ(registry.Text(),
            "# HELP jobs_total Jobs done.\n"
            "# TYPE jobs_total counter\n"
            "jobs_total{kind=\"a\"} 3\n"
            "jobs_total{kind=\"b\"} 1\n"
            "# HELP temperature Now.\n"
            "# TYPE temperature gauge\n"
            "temperature -1.5\n"
            "# HELP queue_length Waiting.\n"
            "# TYPE queue_length gauge\n"
            "queue_length 7\n"
            "# HELP latency_seconds Took.\n"
            "# TYPE latency_seconds histogram\n"
            "latency_seconds_bucket{route=\"x\",le=\"0.1\"} 2\n"
            "latency_seconds_bucket{route=\"x\",le=\"1\"} 3\n"
            "latency_seconds_bucket{route=\"x\",le=\"+Inf\"} 4\n"
            "latency_seconds_sum{route=\"x\"} 30.65\n"
            "latency_seconds_count{route=\"x\"} 4\n");
}

TEST(RegistryTest, EscapesHelpAndLabelValues) {
  Registry registry;
  // Help text escapes backslash and newline but leaves double quotes as they are; a label value,
  // which stands in quotes itself, escapes all three. The counter was never added to and is still
  // written, as 0.
  registry.AddCounter("c_total", "a \\ b\nc \"q\"", {{"path", "x\"y\\z\nw"}});
  EXPECT_EQ(registry.Text(),
            "# HELP c_total a \\\\ b\\nc \"q\"\n"
            "# TYPE c_total counter\n"
            "c_total{path=\"x\\\"y\\\\z\\nw\"} 0\n");
}

TEST(RegistryTest, SameNameAndLabelsGiveTheSameSeries) {
  Registry registry;
  // Pointers are compared because callers that ask for the same series again must share one count,
  // not split it.
  EXPECT_EQ(registry.AddCounter("n_total", "h", {{"a", "1"}}),
            registry.AddCounter("n_total", "h", {{"a", "1"}}));
  EXPECT_NE(registry.AddCounter("n_total", "h", {{"a", "1"}}),
            registry.AddCounter("n_total", "h", {{"a", "2"}}));
}

TEST(RegistryTest, RefusesWhatTheFormatCannotCarry) {
  Registry registry;
  registry.AddCounter("taken_total", "h");
  registry.AddGaugeFunc("read", "h", [] { return 1.0; });
  EXPECT_THROW(registry.AddGauge("taken_total", "h"), std::invalid_argument);
  EXPECT_THROW(registry.AddGaugeFunc("read", "h", [] { return 2.0; }), std::invalid_argument);
  // The type matches here, gauge against gauge, yet it throws: AddGauge would have to return a
  // Gauge to set, but this series takes its value from a function.
  EXPECT_THROW(registry.AddGauge("read", "h"), std::invalid_argument);
  EXPECT_THROW(registry.AddCounter("9lives", "h"), std::invalid_argument);
  EXPECT_THROW(registry.AddCounter("a-b", "h"), std::invalid_argument);
  EXPECT_THROW(registry.AddCounter("ok_total", "h", {{"bad-label", "x"}}), std::invalid_argument);
  // Prometheus reserves label names that begin with two underscores for its own use.
  EXPECT_THROW(registry.AddCounter("ok_total", "h", {{"__reserved", "x"}}), std::invalid_argument);
  // A histogram writes le itself on its bucket lines, so a caller's own le would put the name
  // there twice.
  EXPECT_THROW(registry.AddHistogram("h_seconds", "h", {{"le", "1"}}, {1}), std::invalid_argument);
  EXPECT_THROW(registry.AddHistogram("h2_seconds", "h", {}, {2, 1}), std::invalid_argument);
}

// Adds from many threads land in different shards; none may be lost.
TEST(RegistryTest, CountsFromManyThreadsAddUp) {
  Registry registry;
  Counter* counter = registry.AddCounter("hits_total", "h");
  Histogram* histogram = registry.AddHistogram("t_seconds", "h", {}, {1});
  // Twelve threads over eight shards force some threads to share a slot, so adds that meet in one
  // slot are covered as well as adds that are spread out.
  constexpr int kThreads = 12;
  constexpr int kEach = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        counter->Add();
        // Even i gives 0.5, which is within the bound 1; odd i gives 2, which only +Inf holds. Of
        // the 240000 observations 120000 are in the first bucket, and the sum is 240000 * 1.25 =
        // 300000.
        histogram->Observe(i % 2 == 0 ? 0.5 : 2);
      }
    });
  }
  // The adds are relaxed, so it is join that orders them before the reads below.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counter->Value(), uint64_t{kThreads} * kEach);
  Histogram::Snapshot snap = histogram->Read();
  EXPECT_EQ(snap.count, uint64_t{kThreads} * kEach);
  EXPECT_EQ(snap.cumulative[0], uint64_t{kThreads} * kEach / 2);
  EXPECT_DOUBLE_EQ(snap.sum, kThreads * kEach * 1.25);
}

TEST(LyricMetricsTest, CountsFallbackLinesAndSeededLyrics) {
  Registry registry;
  LyricMetrics metrics(&registry);
  // The queued series is read from this function, not counted, so it shows 5 whatever Served is
  // given.
  LyricMetrics::AddQueued(&registry, [] { return 5.0; });
  // The same text from a real song isn't a fallback.
  const Lyric lyric = testing_support::LyricBuilder()
                          .Fallback()
                          .Blank()
                          .Line(kFallbackLine, 3, "T")
                          .Fallback()
                          .Build(10, 1);
  EXPECT_EQ(FallbackLines(lyric), 2u);
  // The lyric has two fallback lines, so serving it twice gives 4 in the text; only this first
  // call is seeded, hence 1 there.
  metrics.Served(lyric, /*seeded=*/true);
  metrics.Served(lyric, /*seeded=*/false);
  std::string text = registry.Text();
  EXPECT_NE(text.find("kelo_lyrics_composed_total{kind=\"seeded\"} 1\n"), std::string::npos);
  EXPECT_NE(text.find("kelo_lyrics_composed_total{kind=\"queued\"} 5\n"), std::string::npos);
  EXPECT_NE(text.find("kelo_fallback_lines_served_total 4\n"), std::string::npos);
}

// Any stats record of the right shape is read at every scrape.
TEST(CacheMetricsTest, ReadsTheStatsAtEveryScrape) {
  struct Stats {
    uint64_t hits, misses, evictions;
    size_t entries, bytes, budget;
  };
  Stats now{1, 2, 3, 4, 5, 6};
  Registry registry;
  // The lambda holds now by reference and copies it when called, so the changes below reach the
  // scrape: hits goes from 1 to 10 and bytes from 5 to 500, while the other four keep their first
  // values.
  AddCacheMetrics(&registry, [&now] { return now; });
  now.hits = 10;
  now.bytes = 500;
  std::string text = registry.Text();
  for (const char* line :
       {"kelo_lyric_cache_hits_total 10\n", "kelo_lyric_cache_misses_total 2\n",
        "kelo_lyric_cache_evictions_total 3\n", "kelo_lyric_cache_entries 4\n",
        "kelo_lyric_cache_bytes 500\n", "kelo_lyric_cache_budget_bytes 6\n",
        "# TYPE kelo_lyric_cache_hits_total counter\n", "# TYPE kelo_lyric_cache_bytes gauge\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace kelo::ops
