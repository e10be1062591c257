/*
 * Counts served lyrics and their fallback lines. The composed metric is one family with two
 * series: the seeded one is a counter advanced by Served, the queued one is read from a function
 * at scrape time. Both registrations use the same name and help constants, which keeps them in
 * that family.
 */
#include "server/ops/lyric_metrics.h"

#include <utility>

namespace kelo::ops {
namespace {

constexpr char kComposedName[] = "kelo_lyrics_composed_total";
constexpr char kComposedHelp[] =
    "Lyrics composed: by the generator for the queue, or for a request's own seed.";

}  // namespace

uint64_t FallbackLines(const Lyric& lyric) {
  uint64_t count = 0;
  for (const LyricLine& line : lyric.Body) {
    if (line.IsFallback()) ++count;
  }
  return count;
}

// A second instance on the same registry shares these counters, since AddCounter returns the
// existing one.
LyricMetrics::LyricMetrics(Registry* registry)
    : seeded_(registry->AddCounter(kComposedName, kComposedHelp, {{"kind", "seeded"}})),
      fallbackLines_(registry->AddCounter(
          "kelo_fallback_lines_served_total",
          "Lines served as the fallback text because every try to pick one failed.")) {}

// Call this once for each registry: a second call throws, because a series read by a function
// cannot be registered again.
void LyricMetrics::AddQueued(Registry* registry, std::function<double()> puts) {
  registry->AddCounterFunc(kComposedName, kComposedHelp, std::move(puts), {{"kind", "queued"}});
}

void LyricMetrics::Served(const Lyric& lyric, bool seeded) {
  if (seeded) seeded_->Add();
  if (uint64_t fallbacks = FallbackLines(lyric)) fallbackLines_->Add(fallbacks);
}

}  // namespace kelo::ops
