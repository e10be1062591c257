// Composition against the raw store reads it is built on, and through a
// filled read cache. Over one cached archive (2,000 songs; $KELO_BENCH_SONGS
// for a smoke run or another size, with pages of 1-2 KB from 100,000 songs
// on), BM_Compose makes the lyrics of a fixed batch of seeds
// with NewLyric, reading the archive; BM_RawReads, the reference, replays
// exactly the store reads those compositions made, key by key, and nothing
// else; BM_ComposeCached makes the same lyrics through a LyricCache holding
// the whole archive. All count a lyric per seed, so their rates compare
// directly; the ratios Compose / RawReads (target: at least 0.6) and
// ComposeCached / Compose (target: at least 30) are printed at the end.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bench/archive_fixture.h"
#include "bench/run_summary.h"
#include "server/lyric/lyric.h"
#include "server/lyric/lyric_cache.h"
#include "vesk/kvs.h"
#include "vesk/vesk.h"

namespace {

constexpr int64_t kSeeds = 64;

// Forwards to the real store, counting reads and, while recording, keeping
// the keys read.
class RecordingKVS : public vesk::KVS {
 public:
  explicit RecordingKVS(std::unique_ptr<vesk::KVS> inner) : inner_(std::move(inner)) {}

  vesk::Error Close() override { return inner_->Close(); }
  vesk::Error Delete(std::string_view key) override { return inner_->Delete(key); }
  vesk::Error Set(std::string_view key, std::string_view value) override {
    return inner_->Set(key, value);
  }
  vesk::Error Get(std::string_view key, std::string* value) override {
    gets_++;
    if (recording_ != nullptr) recording_->emplace_back(key);
    return inner_->Get(key, value);
  }

  void Record(std::vector<std::string>* keys) { recording_ = keys; }
  int64_t Gets() const { return gets_; }

 private:
  std::unique_ptr<vesk::KVS> inner_;
  std::vector<std::string>* recording_ = nullptr;
  int64_t gets_ = 0;
};

struct Archive {
  Archive() {
    songs = kelo::bench::SongCount(2000);
    std::unique_ptr<vesk::KVS> kvs = kelo::bench::OpenBenchArchiveOrExit(songs);
    auto recording = std::make_unique<RecordingKVS>(std::move(kvs));
    store = recording.get();
    df = std::make_unique<vesk::Vesk>(std::move(recording));
    // The first lyric reads the maximum, which the handle then keeps.
    kelo::NewLyric(df.get(), -1);
    keys.resize(kSeeds);
    for (int64_t seed = 0; seed < kSeeds; ++seed) {
      store->Record(&keys[seed]);
      kelo::NewLyric(df.get(), seed);
      store->Record(nullptr);
      reads += static_cast<int64_t>(keys[seed].size());
    }
    texts = std::make_unique<kelo::ArchiveLyricTexts>(df.get());
    int64_t maxId = 0;
    (void)df->GetLocalMaxId(&maxId);
    cache = std::make_unique<kelo::LyricCache>(texts.get(), size_t{1} << 36, maxId + 1);
    cache->WarmUp(0, maxId);
  }

  int64_t songs = 0;
  RecordingKVS* store = nullptr;
  std::unique_ptr<vesk::Vesk> df;
  std::vector<std::vector<std::string>> keys;  // the reads of each seed's lyric
  int64_t reads = 0;                           // over all seeds
  std::unique_ptr<kelo::ArchiveLyricTexts> texts;
  std::unique_ptr<kelo::LyricCache> cache;  // holds the whole archive
};

Archive& archive() {
  static Archive* a = new Archive;
  return *a;
}

void BM_Compose(benchmark::State& state) {
  Archive& a = archive();
  for (auto _ : state) {
    for (int64_t seed = 0; seed < kSeeds; ++seed) {
      std::unique_ptr<kelo::Lyric> lyric = kelo::NewLyric(a.df.get(), seed);
      benchmark::DoNotOptimize(lyric->Body.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * kSeeds);
  state.counters["reads/lyric"] = static_cast<double>(a.reads) / kSeeds;
}
BENCHMARK(BM_Compose)->Unit(benchmark::kMillisecond);

void BM_ComposeCached(benchmark::State& state) {
  Archive& a = archive();
  const int64_t gets = a.store->Gets();
  for (auto _ : state) {
    for (int64_t seed = 0; seed < kSeeds; ++seed) {
      std::unique_ptr<kelo::Lyric> lyric = kelo::NewLyric(a.df.get(), seed, a.cache.get());
      benchmark::DoNotOptimize(lyric->Body.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * kSeeds);
  state.counters["reads/lyric"] = static_cast<double>(a.store->Gets() - gets) /
                                  static_cast<double>(state.iterations() * kSeeds);
}
BENCHMARK(BM_ComposeCached)->Unit(benchmark::kMillisecond);

// What the JSON route does per lyric once the cache holds the archive:
// compose, then write the document into an answer's buffer.
void BM_ComposeCachedJSON(benchmark::State& state) {
  Archive& a = archive();
  std::string body;
  for (auto _ : state) {
    for (int64_t seed = 0; seed < kSeeds; ++seed) {
      std::unique_ptr<kelo::Lyric> lyric = kelo::NewLyric(a.df.get(), seed, a.cache.get());
      body.clear();
      lyric->AppendJSON(&body);
      benchmark::DoNotOptimize(body.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * kSeeds);
}
BENCHMARK(BM_ComposeCachedJSON)->Unit(benchmark::kMillisecond);

void BM_RawReads(benchmark::State& state) {
  Archive& a = archive();
  std::string value;
  for (auto _ : state) {
    for (const std::vector<std::string>& keys : a.keys) {
      for (const std::string& key : keys) {
        if (a.store->Get(key, &value)) state.SkipWithError("store read failed");
        benchmark::DoNotOptimize(value.data());
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * kSeeds);
  state.counters["reads/lyric"] = static_cast<double>(a.reads) / kSeeds;
}
BENCHMARK(BM_RawReads)->Unit(benchmark::kMillisecond);

// Prints the rates and the ratio of composition to its raw reads alone.
void summarize(const kelo::bench::Runs& runs) {
  auto compose = runs.find("BM_Compose"), raw = runs.find("BM_RawReads");
  auto cached = runs.find("BM_ComposeCached");
  if (compose == runs.end() || raw == runs.end() || cached == runs.end()) return;
  const auto& c = compose->second;
  const auto& r = raw->second;
  const double perSec = 1e3 * kSeeds;  // batch times are in ms
  std::printf(
      "songs %lld, %.1f store reads per lyric\n"
      "NewLyric: %.0f lyrics/s real, %.0f CPU;  raw reads alone: %.0f lyrics/s real, %.0f CPU\n"
      "Compose / RawReads = %.2f real, %.2f CPU (target >= 0.6)\n",
      static_cast<long long>(archive().songs), static_cast<double>(archive().reads) / kSeeds,
      perSec / c.GetAdjustedRealTime(), perSec / c.GetAdjustedCPUTime(),
      perSec / r.GetAdjustedRealTime(), perSec / r.GetAdjustedCPUTime(),
      r.GetAdjustedRealTime() / c.GetAdjustedRealTime(),
      r.GetAdjustedCPUTime() / c.GetAdjustedCPUTime());
  const auto& k = cached->second;
  const kelo::LyricCache::Stats s = archive().cache->stats();
  std::printf(
      "through a filled cache (%zu songs, %.1f MB): %.0f lyrics/s real, %.0f CPU\n"
      "ComposeCached / Compose = %.1f real, %.1f CPU (target >= 30)\n",
      s.entries, static_cast<double>(s.bytes) / (1 << 20), perSec / k.GetAdjustedRealTime(),
      perSec / k.GetAdjustedCPUTime(), c.GetAdjustedRealTime() / k.GetAdjustedRealTime(),
      c.GetAdjustedCPUTime() / k.GetAdjustedCPUTime());
  if (auto json = runs.find("BM_ComposeCachedJSON"); json != runs.end()) {
    std::printf("composed and written as JSON through the cache: %.0f lyrics/s real, %.0f CPU\n",
                perSec / json->second.GetAdjustedRealTime(),
                perSec / json->second.GetAdjustedCPUTime());
  }
}

}  // namespace

int main(int argc, char** argv) {
  archive();
  return kelo::bench::RunWithSummary(argc, argv, summarize);
}
