// What counting adds to a request: the route table answering /rlg with a
// composed lyric's JSON in-process, without and with the metrics observer
// and the lyric counting, on one thread and on two. In-process the request
// costs far less than over a socket, so the share found here is an upper
// bound of the share in bench/http. Target: counted rate >= 0.97 of the
// uncounted one.
#include <benchmark/benchmark.h>
#include <stdio.h>

#include <chrono>
#include <memory>
#include <string>

#include "bench/run_summary.h"
#include "server/lyric/lyric.h"
#include "server/net/router.h"
#include "server/ops/lyric_metrics.h"
#include "server/ops/metrics.h"
#include "server/ops/request_metrics.h"
#include "tests/support/lyric_builder.h"

namespace {

// A lyric of the usual size: 24 lines and 4 blank ones.
const kelo::Lyric& sampleLyric() {
  static const kelo::Lyric* lyric = [] {
    testing_support::LyricBuilder builder;
    for (int i = 0; i < 28; ++i) {
      if (i % 7 == 6) {
        builder.Blank();
        continue;
      }
      builder.Line("まだ見ぬ朝の光を探して歩いてゆく " + std::to_string(i), 1000 + i,
                   "夜明けの歌 " + std::to_string(i));
    }
    return new kelo::Lyric(builder.Build(2000, 42));
  }();
  return *lyric;
}

struct Service {
  explicit Service(bool counted) {
    kelo::ops::LyricMetrics* lyrics = nullptr;
    if (counted) {
      requests = std::make_unique<kelo::ops::RequestMetrics>(&registry);
      lyricMetrics = std::make_unique<kelo::ops::LyricMetrics>(&registry);
      router.Observe(requests->Observer());
      lyrics = lyricMetrics.get();
    }
    router.Handle(
        "/rlg",
        [lyrics](kelo::net::Response& w, const kelo::net::Request&) {
          const kelo::Lyric& lyric = sampleLyric();
          if (lyrics != nullptr) lyrics->Served(lyric, /*seeded=*/true);
          w.status = 200;
          w.SetHeader("Content-Type", "application/json; charset=UTF-8");
          w.body = lyric.JSON();
        },
        static_cast<int>(kelo::ops::RouteFamily::kRlg));
  }
  kelo::ops::Registry registry;
  std::unique_ptr<kelo::ops::RequestMetrics> requests;
  std::unique_ptr<kelo::ops::LyricMetrics> lyricMetrics;
  kelo::net::Router router;
};

// As a listener does it: a request, its answer, then the report.
void serve(benchmark::State& state, const Service& service) {
  for (auto _ : state) {
    const auto arrived = std::chrono::steady_clock::now();
    kelo::net::Request request;
    request.method = "GET";
    request.path = "/rlg";
    request.rawQuery = "r=42";
    kelo::net::Response response;
    service.router.Serve(response, request);
    benchmark::DoNotOptimize(response.body.data());
    service.router.Answered(request, response.status, std::chrono::steady_clock::now() - arrived);
  }
}

void BM_Rlg(benchmark::State& state) {
  static const Service service(false);
  serve(state, service);
}
void BM_RlgCounted(benchmark::State& state) {
  static const Service service(true);
  serve(state, service);
}
// The counting alone, as a request pays it.
void BM_CountingOnly(benchmark::State& state) {
  static kelo::ops::Registry registry;
  static kelo::ops::RequestMetrics requests(&registry);
  static kelo::ops::LyricMetrics lyrics(&registry);
  for (auto _ : state) {
    lyrics.Served(sampleLyric(), /*seeded=*/true);
    requests.Answered(kelo::ops::RouteFamily::kRlg, 200, std::chrono::microseconds(150));
  }
}
BENCHMARK(BM_Rlg)->Threads(1)->Threads(2);
BENCHMARK(BM_RlgCounted)->Threads(1)->Threads(2);
BENCHMARK(BM_CountingOnly)->Threads(1)->Threads(2);

// Rates from CPU time per request, which other load on a shared machine
// disturbs far less than wall time.
void summarize(const kelo::bench::Runs& runs) {
  printf("\n%-30s %14s %14s %8s  %s\n", "figure (CPU time)", "plain req/s", "counted req/s",
         "ratio", "target");
  for (const char* threads : {"1", "2"}) {
    auto plain = runs.find(std::string("BM_Rlg/threads:") + threads);
    auto counted = runs.find(std::string("BM_RlgCounted/threads:") + threads);
    auto alone = runs.find(std::string("BM_CountingOnly/threads:") + threads);
    if (plain == runs.end() || counted == runs.end() || alone == runs.end()) continue;
    const double plainNs = plain->second.GetAdjustedCPUTime();
    const double countedNs = counted->second.GetAdjustedCPUTime();
    const double ratio = plainNs / countedNs;
    printf("%-30s %14.0f %14.0f %8.3f  >= 0.97 %s\n",
           (std::string("/rlg in-process, ") + threads + " thread(s)").c_str(), 1e9 / plainNs,
           1e9 / countedNs, ratio, ratio >= 0.97 ? "ok" : "BELOW TARGET");
    printf("%-30s %11.0f ns, %.2f%% of the plain request's %.0f ns\n", "  counting alone",
           alone->second.GetAdjustedCPUTime(), 100 * alone->second.GetAdjustedCPUTime() / plainNs,
           plainNs);
  }
}

}  // namespace

int main(int argc, char** argv) { return kelo::bench::RunWithSummary(argc, argv, summarize); }
