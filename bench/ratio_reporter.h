// A console reporter that also keeps each benchmark's time per iteration,
// so that a program can print how it compares with its anchor.
#ifndef QUENDALITH_BENCH_RATIO_REPORTER_H_
#define QUENDALITH_BENCH_RATIO_REPORTER_H_

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <deque>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

namespace quendalith::bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Colours only on a terminal, so that a saved run reads as plain text.
  RatioReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

  // With repetitions, a benchmark's median (reported after its runs)
  // stands for it, not whichever repetition happened to run last.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      Keep(run.benchmark_name(), run);
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") Keep(run.run_name.str(), run);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // Prints "<what>: <ours / theirs>" when both ran; `ops_in_ours` divides
  // ours when it times a batch and theirs a single operation.
  void PrintRatio(const char* ours, const char* theirs, const char* what,
                  double ops_in_ours = 1) const {
    auto a = times_.find(ours);
    auto b = times_.find(theirs);
    if (a == times_.end() || b == times_.end() || b->second <= 0) return;
    std::printf("%s: %.2f\n", what, a->second / ops_in_ours / b->second);
  }

  // Prints "<what>: <time per iteration, in the row's unit>" (or the
  // counter's value, for "<row>@<counter>") when it ran.
  void PrintTime(const char* name, const char* what) const {
    auto a = times_.find(name);
    if (a != times_.end()) std::printf("%s: %.2f\n", what, a->second);
  }

  // Wall seconds per iteration of a row (its median when repeated), for
  // tables a program prints itself; 0 when the row did not run.
  double Seconds(const std::string& name) const {
    auto it = seconds_.find(name);
    return it == seconds_.end() ? 0 : it->second;
  }

 private:
  // Wall time under the row's name, CPU time under the name and "#cpu",
  // each counter under the name, "@" and the counter's name (a median row
  // holds the counters' medians).
  void Keep(const std::string& name, const Run& run) {
    times_[name] = run.GetAdjustedRealTime();
    seconds_[name] = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
    times_[name + "#cpu"] = run.GetAdjustedCPUTime();
    for (const auto& [counter, value] : run.counters) times_[name + "@" + counter] = value.value;
  }
  std::map<std::string, double> times_;
  std::map<std::string, double> seconds_;
};

// One line a benchmark program prints after its runs: ours ÷ theirs.
struct Ratio {
  const char* ours;
  const char* theirs;
  const char* what;
  double ops_in_ours = 1;
};

// Ratios whose row names are built at run time: the list keeps the names
// the ratios point into. Add puts one ratio for wall time and one for the
// process's CPU time (rows registered with MeasureProcessCPUTime).
class WallAndCpuRatios {
 public:
  void Add(const std::string& ours, const std::string& theirs, const std::string& what) {
    for (const char* clock : {"", "#cpu"}) {
      const char* a = names_.emplace_back(ours + clock).c_str();
      const char* b = names_.emplace_back(theirs + clock).c_str();
      ratios_.push_back({a, b, names_.emplace_back(what + (*clock ? ", process CPU" : ", wall")).c_str()});
    }
  }
  const std::vector<Ratio>& ratios() const { return ratios_; }

 private:
  std::deque<std::string> names_;  // stable addresses as the list grows
  std::vector<Ratio> ratios_;
};

// benchmark::Initialize with flags put before the command line's own (a flag
// given later on the command line wins): rows run in random order, and with
// `repetitions` > 1 each row is run that many times, so that ours and the
// anchor's runs alternate through the program and their medians are
// compared. Run one after the other, an anchor and our row would be timed
// minutes apart, and on a machine whose speed drifts their ratio measures
// the drift. False when the command line holds an unknown flag.
inline bool InitializeInterleaved(int& argc, char**& argv, int repetitions = 1) {
  static std::vector<char*> args;
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  static char aggregates[] = "--benchmark_display_aggregates_only=true";
  static std::string repeat;
  std::vector<char*> front{interleave};
  if (repetitions > 1) {
    repeat = "--benchmark_repetitions=" + std::to_string(repetitions);
    front.push_back(repeat.data());
    front.push_back(aggregates);
  }
  args.assign(argv, argv + argc);
  args.insert(args.begin() + (argc > 0 ? 1 : 0), front.begin(), front.end());
  argc = static_cast<int>(args.size());
  args.push_back(nullptr);
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  return !benchmark::ReportUnrecognizedArguments(argc, argv);
}

// The whole `main` of a benchmark program: runs what the command line names,
// interleaved as above, then prints each ratio whose two benchmarks ran.
inline int RunWithRatios(int argc, char** argv, const std::vector<Ratio>& ratios, int repetitions = 1) {
  if (!InitializeInterleaved(argc, argv, repetitions)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const Ratio& ratio : ratios) {
    reporter.PrintRatio(ratio.ours, ratio.theirs, ratio.what, ratio.ops_in_ours);
  }
  benchmark::Shutdown();
  return 0;
}

inline int RunWithRatios(int argc, char** argv, std::initializer_list<Ratio> ratios, int repetitions = 1) {
  return RunWithRatios(argc, argv, std::vector<Ratio>(ratios), repetitions);
}

}  // namespace quendalith::bench

#endif  // QUENDALITH_BENCH_RATIO_REPORTER_H_
