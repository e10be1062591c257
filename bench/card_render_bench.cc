// The cost of one share card: over the benchmark archive ($KELO_BENCH_SONGS
// songs, default 2,000), composes the lyrics of $KELO_CARD_RENDERS seeds
// (default 300) and renders each one's card on this thread, timing every
// render. Prints the first render apart (it loads the fonts), then the
// median, p99 and largest time of the rest, beside the same figures for
// composing the lyric (NewLyric, the reference measured in the same run)
// and their ratios, and the cards' sizes.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/archive_fixture.h"
#include "server/card/card_renderer.h"
#include "server/lyric/lyric.h"
#include "vesk/vesk.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Figures {
  double median, p99, max;
};

Figures figures(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  auto at = [&v](double q) {
    return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
  };
  return {at(0.5), at(0.99), v.back()};
}

}  // namespace

int main() {
  const int64_t songs = kelo::bench::SongCount(2000);
  const char* env = getenv("KELO_CARD_RENDERS");
  const int renders = env != nullptr && atoi(env) > 1 ? atoi(env) : 300;
  std::unique_ptr<vesk::KVS> kvs;
  if (vesk::Error err = kelo::bench::OpenCachedArchive(songs, &kvs)) {
    fprintf(stderr, "card_render_bench: %s\n", err.Text().c_str());
    return 1;
  }
  vesk::Vesk df(std::move(kvs));

  const auto coldStart = Clock::now();
  const std::string cold = kelo::card::RenderCard(0, kelo::NewLyric(&df, 0)->String());
  const double coldMs = ms(Clock::now() - coldStart);

  std::vector<double> compose, render;
  size_t bytes = 0, largest = 0;
  for (int i = 1; i <= renders; ++i) {
    const int64_t seed = int64_t{i} * 7919;
    auto start = Clock::now();
    const std::string text = kelo::NewLyric(&df, seed)->String();
    compose.push_back(ms(Clock::now() - start));
    start = Clock::now();
    const std::string png = kelo::card::RenderCard(seed, text);
    render.push_back(ms(Clock::now() - start));
    if (png.empty()) {
      fprintf(stderr, "card_render_bench: seed %lld gave no card\n", static_cast<long long>(seed));
      return 1;
    }
    bytes += png.size();
    largest = std::max(largest, png.size());
  }
  const Figures c = figures(compose), r = figures(render);
  printf("== card_render_bench: %lld songs, %d cards, one thread\n", static_cast<long long>(songs),
         renders);
  printf("first render (loads the fonts): %.1f ms\n\n", coldMs);
  printf("%-28s %10s %10s %10s\n", "ms per lyric", "median", "p99", "max");
  printf("%-28s %10.2f %10.2f %10.2f\n", "NewLyric (reference)", c.median, c.p99, c.max);
  printf("%-28s %10.2f %10.2f %10.2f\n", "RenderCard", r.median, r.p99, r.max);
  printf("%-28s %10.1f %10.1f %10.1f\n", "ratio render / compose", r.median / c.median,
         r.p99 / c.p99, r.max / c.max);
  printf("\ncards: %.0f bytes on average, %zu at most; %.1f cards/s on one core\n",
         static_cast<double>(bytes) / renders, largest, 1000.0 / r.median);
  return 0;
}
