// Classifying and extracting a page, per megabyte: real song pages against
// pages nested tens of thousands of levels deep, which once cost time with the
// square of their depth (100k levels: half a minute). The tree depth cap keeps
// every page within a bounded time per megabyte.
//
// Prints each deep page's time per megabyte as a ratio to the real pages'
// (target: at most 20), CPU time, so that a busy machine does not skew it.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/run_summary.h"
#include "vesk/song.h"

namespace {

const std::string kTitle = "<!DOCTYPE html><html><head><title>赤とんぼ</title></head><body>";
const std::string kMarker = "何も見つからないお（ ＾ω＾）";

std::string repeat(const std::string& s, int n) {
  std::string out;
  out.reserve(s.size() * static_cast<size_t>(n));
  for (int i = 0; i < n; i++) out += s;
  return out;
}

// Every saved page of sample/, one after another, as one benchmark input.
const std::vector<std::string>& samplePages() {
  static const std::vector<std::string> pages = [] {
    std::vector<std::string> read;
    for (const auto& item : std::filesystem::directory_iterator(KELO_SOURCE_DIR "/sample")) {
      if (item.path().extension() != ".html") continue;
      std::ifstream in(item.path(), std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      read.push_back(ss.str());
    }
    return read;
  }();
  return pages;
}

void classify(const std::string& html) {
  vesk::Song song(1, nullptr);
  song.HTML = html;
  bool notFound = false;
  benchmark::DoNotOptimize(song.HTMLIsNotFound(&notFound));
  benchmark::DoNotOptimize(song.RegenerateSongEntriesFromHTML());
}

void BM_SamplePages(benchmark::State& state) {
  int64_t bytes = 0;
  for (auto _ : state) {
    for (const std::string& page : samplePages()) {
      classify(page);
      bytes += static_cast<int64_t>(page.size());
    }
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_SamplePages);

void deepPage(benchmark::State& state, const std::string& html) {
  for (auto _ : state) classify(html);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(html.size()));
}
BENCHMARK_CAPTURE(deepPage, divs_25k,
                  kTitle + "<div id=contents_outline>" + repeat("<div>", 25000) + "x" +
                      repeat("</div>", 25001));
BENCHMARK_CAPTURE(deepPage, divs_50k, kTitle + repeat("<div>", 50000) + repeat("</div>", 50000));
BENCHMARK_CAPTURE(deepPage, nothing_found_100k,
                  kTitle + repeat("<div>", 100000) + kMarker + repeat("</div>", 100000));
BENCHMARK_CAPTURE(deepPage, nothing_found_200k,
                  kTitle + kMarker + repeat("<div>", 200000) + repeat("</div>", 200000));
BENCHMARK_CAPTURE(deepPage, bold_100k, kTitle + repeat("<b class=c>", 100000));
BENCHMARK_CAPTURE(deepPage, cells_50k, kTitle + repeat("<table><tr><td><div>", 50000));
BENCHMARK_CAPTURE(deepPage, templates_50k, kTitle + repeat("<template><div>", 50000));

// CPU seconds per megabyte of a run.
double secondsPerMB(const kelo::bench::Run& run) {
  auto bytes = run.counters.find("bytes_per_second");
  if (bytes == run.counters.end() || bytes->second.value <= 0) return 0;
  return 1e6 / bytes->second.value;
}

void summarize(const kelo::bench::Runs& runs) {
  auto sample = runs.find("BM_SamplePages");
  if (sample == runs.end()) return;
  const double reference = secondsPerMB(sample->second);
  std::printf("sample pages: %.1f ms per MB\n", reference * 1e3);
  for (const auto& [name, run] : runs) {
    if (name == sample->first || reference <= 0) continue;
    std::printf("%s / sample pages = %.2f time per MB (target <= 20)\n", name.c_str(),
                secondsPerMB(run) / reference);
  }
}

}  // namespace

int main(int argc, char** argv) { return kelo::bench::RunWithSummary(argc, argv, summarize); }
