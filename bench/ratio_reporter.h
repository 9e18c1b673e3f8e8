// A console reporter that also prints how the library's benchmark compares
// with its anchor's: the ratio of their real times per iteration.
#ifndef QUENDALITH_BENCH_RATIO_REPORTER_H_
#define QUENDALITH_BENCH_RATIO_REPORTER_H_

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

namespace quendalith::bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // `ours` and `anchor` name the two benchmarks; `what` says what they time.
  RatioReporter(std::string ours, std::string anchor, std::string what)
      : ours_(std::move(ours)), anchor_(std::move(anchor)), what_(std::move(what)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) times_[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }

  void PrintRatio() const {
    auto ours = times_.find(ours_);
    auto anchor = times_.find(anchor_);
    if (ours == times_.end() || anchor == times_.end() || anchor->second <= 0) return;
    std::printf("%s / %s time ratio (%s): %.2f\n", ours_.c_str(), anchor_.c_str(), what_.c_str(),
                ours->second / anchor->second);
  }

 private:
  std::string ours_;
  std::string anchor_;
  std::string what_;
  std::map<std::string, double> times_;
};

// Runs the benchmarks named on the command line and prints the ratio.
inline int RunWithRatio(int argc, char** argv, RatioReporter reporter) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio();
  benchmark::Shutdown();
  return 0;
}

}  // namespace quendalith::bench

#endif  // QUENDALITH_BENCH_RATIO_REPORTER_H_
