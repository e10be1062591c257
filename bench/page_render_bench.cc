// The page route's own cost per lyric once the cache holds the archive:
// composing, then rendering the page through the shipped template, against
// composing and writing the JSON document, the other route's whole cost;
// over a batch of seeds whose songs stay in the processor's caches, and
// over random seeds, as the routes see them, on one thread and on two that
// share the cache. BM_ComposePageEngineDictionary
// renders through the engine from its own dictionary, the reference the
// page is held to; BM_PageDictionary and BM_FillDictionary build the two
// dictionaries alone.
#include <benchmark/benchmark.h>
#include <ctemplate/template.h>
#include <ctemplate/template_dictionary.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/archive_fixture.h"
#include "bench/run_summary.h"
#include "server/handlers/page_dictionary.h"
#include "server/handlers/page_template.h"
#include "server/handlers/share_preview.h"
#include "server/lyric/lyric.h"
#include "server/lyric/lyric_cache.h"
#include "vesk/kvs.h"
#include "vesk/vesk.h"

namespace {

constexpr int64_t kSeeds = 64;
constexpr char kOrigin[] = "https://example.org";

struct Archive {
  Archive() {
    songs = kelo::bench::SongCount(2000);
    std::unique_ptr<vesk::KVS> kvs = kelo::bench::OpenBenchArchiveOrExit(songs);
    df = std::make_unique<vesk::Vesk>(std::move(kvs));
    texts = std::make_unique<kelo::ArchiveLyricTexts>(df.get());
    int64_t maxId = 0;
    (void)df->GetLocalMaxId(&maxId);
    cache = std::make_unique<kelo::LyricCache>(texts.get(), size_t{1} << 36, maxId + 1);
    cache->WarmUp(0, maxId);
    if (vesk::Error err = kelo::PageTemplate::Load(KELO_SOURCE_DIR "/tmpl/index.html", &page)) {
      std::fprintf(stderr, "%s\n", err.Text().c_str());
      std::exit(1);
    }
    for (int64_t seed = 0; seed < kSeeds; ++seed)
      lyrics.push_back(kelo::NewLyric(df.get(), seed, cache.get()));
  }

  int64_t songs = 0;
  std::unique_ptr<vesk::Vesk> df;
  std::unique_ptr<kelo::ArchiveLyricTexts> texts;
  std::unique_ptr<kelo::LyricCache> cache;
  std::unique_ptr<kelo::PageTemplate> page;
  std::vector<std::unique_ptr<kelo::Lyric>> lyrics;
};

Archive& archive() {
  static Archive* a = new Archive;
  return *a;
}

// Composes the lyric of each seed of the batch through the cache and hands
// it to `render` with the answer's buffer, emptied for it. With `random`,
// every lyric has a new random seed instead: the songs it draws are then
// seldom in the processor's caches, as on the routes.
template <typename Render>
void composeAndRender(benchmark::State& state, Render render, bool random = false) {
  Archive& a = archive();
  std::string body;
  std::mt19937_64 seeds(1 + state.thread_index());
  for (auto _ : state) {
    for (int64_t i = 0; i < kSeeds; ++i) {
      const auto seed = random ? static_cast<int64_t>(seeds() >> 1) : i;
      std::unique_ptr<kelo::Lyric> lyric = kelo::NewLyric(a.df.get(), seed, a.cache.get());
      body.clear();
      render(a, *lyric, &body);
      benchmark::DoNotOptimize(body.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * kSeeds);
}

void writeJSON(Archive&, const kelo::Lyric& lyric, std::string* body) { lyric.AppendJSON(body); }
void renderPage(Archive& a, const kelo::Lyric& lyric, std::string* body) {
  a.page->Render(lyric, kOrigin, body);
}

void BM_ComposeJSON(benchmark::State& state) { composeAndRender(state, writeJSON); }
BENCHMARK(BM_ComposeJSON)->Unit(benchmark::kMillisecond);

void BM_ComposePage(benchmark::State& state) { composeAndRender(state, renderPage); }
BENCHMARK(BM_ComposePage)->Unit(benchmark::kMillisecond);

void BM_ComposeJSONRandomSeeds(benchmark::State& state) {
  composeAndRender(state, writeJSON, /*random=*/true);
}
BENCHMARK(BM_ComposeJSONRandomSeeds)
    ->Unit(benchmark::kMillisecond)
    ->Threads(1)
    ->Threads(2)
    ->UseRealTime();

void BM_ComposePageRandomSeeds(benchmark::State& state) {
  composeAndRender(state, renderPage, /*random=*/true);
}
BENCHMARK(BM_ComposePageRandomSeeds)
    ->Unit(benchmark::kMillisecond)
    ->Threads(1)
    ->Threads(2)
    ->UseRealTime();

// The same pages through the engine's own dictionary, the way they were
// rendered before the page had a dictionary of its own.
void BM_ComposePageEngineDictionary(benchmark::State& state) {
  composeAndRender(state, [](Archive& a, const kelo::Lyric& lyric, std::string* body) {
    a.page->RenderThroughEngineDictionary(lyric, kOrigin, body);
  });
}
BENCHMARK(BM_ComposePageEngineDictionary)->Unit(benchmark::kMillisecond);

// What a page's values cost before the engine asks for any: the JSON
// document and the preview.
void BM_PageDictionary(benchmark::State& state) {
  Archive& a = archive();
  for (auto _ : state) {
    for (const auto& lyric : a.lyrics) {
      const kelo::PageDictionary dict(*lyric, kOrigin);
      benchmark::DoNotOptimize(&dict);
    }
  }
  state.SetItemsProcessed(state.iterations() * kSeeds);
}
BENCHMARK(BM_PageDictionary)->Unit(benchmark::kMillisecond);

void BM_FillDictionary(benchmark::State& state) {
  Archive& a = archive();
  for (auto _ : state) {
    for (const auto& lyric : a.lyrics) {
      ctemplate::TemplateDictionary dict("lyric");
      kelo::FillLyricDictionary(*lyric, &dict);
      kelo::FillSharePreview(lyric->Seed, lyric->String(), kOrigin, &dict);
      benchmark::DoNotOptimize(&dict);
    }
  }
  state.SetItemsProcessed(state.iterations() * kSeeds);
}
BENCHMARK(BM_FillDictionary)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  archive();
  return kelo::bench::RunWithSummary(argc, argv, [](const kelo::bench::Runs&) {});
}
