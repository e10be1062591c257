// The archive tool's own cost per fetched page, with no network: parse the
// page, extract its entries, and write the song in one batch to a real
// LevelDB. Prints pages per second of one core and the ratio against writing
// the same, already extracted, records alone (the store's share).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>

#include "bench/run_summary.h"
#include "tests/support/temp_dir.h"
#include "tools/archive.h"
#include "tools/store_page.h"
#include "tools/test_pages.h"
#include "vesk/song.h"

namespace {

const std::string& page36K() {
  static const std::string kPage = kelo::tools::testing_pages::SongPageOfSize(36 * 1024);
  return kPage;
}

struct Archive {
  Archive() {
    if (kelo::tools::OpenArchive(dir.Sub("kelo.db"), true, &vesk)) std::abort();
  }
  testing_support::TempDir dir;
  std::unique_ptr<vesk::Vesk> vesk;
};

void BM_ParseExtractStore(benchmark::State& state) {
  Archive archive;
  int64_t n = 0;
  for (auto _ : state) {
    vesk::Song song(++n, archive.vesk.get());
    song.HTML = page36K();
    kelo::tools::StoredPage page;
    kelo::tools::PageFailure failure;
    if (!kelo::tools::StorePage(song, &page, &failure))
      state.SkipWithError(failure.message.c_str());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(page36K().size()));
}
BENCHMARK(BM_ParseExtractStore);

// Reference: the same records written, the page already extracted.
void BM_StoreOnly(benchmark::State& state) {
  Archive archive;
  vesk::Song song(1, archive.vesk.get());
  song.HTML = page36K();
  kelo::tools::StoredPage page;
  kelo::tools::PageFailure failure;
  if (!kelo::tools::ExtractPage(song, &page, &failure)) std::abort();
  for (auto _ : state) {
    if (!kelo::tools::WritePage(song, &failure)) state.SkipWithError(failure.message.c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StoreOnly);

void summarize(const kelo::bench::Runs& runs) {
  auto cpu = [&](const char* name) {
    auto it = runs.find(name);
    return it == runs.end() || it->second.iterations == 0
               ? 0.0
               : it->second.GetAdjustedCPUTime() /
                     benchmark::GetTimeUnitMultiplier(it->second.time_unit);
  };
  const double all = cpu("BM_ParseExtractStore"), store = cpu("BM_StoreOnly");
  if (all <= 0 || store <= 0) return;
  std::printf(
      "\npage of %zu bytes: %.0f pages/s per core (parse, extract, store); "
      "the store alone %.0f pages/s; whole step / store alone = %.1f\n",
      page36K().size(), 1 / all, 1 / store, all / store);
}

}  // namespace

int main(int argc, char** argv) { return kelo::bench::RunWithSummary(argc, argv, summarize); }
