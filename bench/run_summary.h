// Runs the registered benchmarks with the console output and then hands the
// last measured run of each benchmark to a summary, so that a benchmark can
// print its figures as ratios against a reference measured in the same run.
#ifndef BENCH_RUN_SUMMARY_H_
#define BENCH_RUN_SUMMARY_H_

#include <benchmark/benchmark.h>

#include <functional>
#include <map>
#include <string>

namespace kelo::bench {

using Run = benchmark::BenchmarkReporter::Run;
// The last iteration run of each benchmark, by name.
using Runs = std::map<std::string, Run>;

class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  explicit SummaryReporter(std::function<void(const Runs&)> summary)
      : summary_(std::move(summary)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration) runs_[run.benchmark_name()] = run;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    summary_(runs_);
  }

 private:
  std::function<void(const Runs&)> summary_;
  Runs runs_;
};

// The body of a benchmark's main.
inline int RunWithSummary(int argc, char** argv, std::function<void(const Runs&)> summary) {
  benchmark::Initialize(&argc, argv);
  SummaryReporter reporter(std::move(summary));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace kelo::bench

#endif  // BENCH_RUN_SUMMARY_H_
