// What an idle connection costs: a worker connected through the C API with
// default settings ("ModularTcp", insecure; then "ModularKcp", insecure) to
// a test runtime in a child process, then left alone. Over the measured window the benchmark reads
// every thread of this process from /proc/self/task/*/stat (utime, stime)
// and /proc/self/task/*/status (voluntary and nonvoluntary context
// switches) and reports the share of one core used and the wake-ups a
// second, in all and per thread name. The anchor is the same process with
// no connection (the main thread asleep), measured the same way.
// Targets: at most 0.5 % of a core and 50 wake-ups a second in all. Each
// row runs three times, all in random order; the medians are printed at
// the end (no ratio: the anchor's figures are about zero).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "bench/e2e/forked_runtime.h"
#include "bench/ratio_reporter.h"

namespace {

struct ThreadSample {
  std::string name;
  double cpu_seconds = 0;
  long long switches = 0;
};

// Thread id -> its counters now.
std::map<int, ThreadSample> SampleThreads() {
  std::map<int, ThreadSample> out;
  const long ticks = ::sysconf(_SC_CLK_TCK);
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return out;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const std::string base = std::string("/proc/self/task/") + entry->d_name;
    ThreadSample sample;
    std::ifstream stat(base + "/stat");
    std::string line;
    std::getline(stat, line);
    // The name is in parentheses and may hold spaces: fields follow the last ')'.
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    sample.name = line.substr(open + 1, close - open - 1);
    std::istringstream fields(line.substr(close + 2));
    std::string field;
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    // Fields 3.. after the name: state is 3, utime 14, stime 15.
    for (int index = 3; fields >> field; ++index) {
      if (index == 14) utime = std::stoull(field);
      if (index == 15) {
        stime = std::stoull(field);
        break;
      }
    }
    sample.cpu_seconds = static_cast<double>(utime + stime) / static_cast<double>(ticks);
    std::ifstream status(base + "/status");
    while (std::getline(status, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
          line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
        sample.switches += std::stoll(line.substr(line.find(':') + 1));
      }
    }
    out[std::atoi(entry->d_name)] = sample;
  }
  ::closedir(dir);
  return out;
}

// Measures this process for `seconds` while the main thread sleeps; the
// main thread's own sample and wake-up are left out.
void MeasureIdle(benchmark::State& state, double seconds) {
  const int self = static_cast<int>(::gettid());
  const auto before = SampleThreads();
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const auto after = SampleThreads();
  double cpu = 0;
  long long wakeups = 0;
  std::map<std::string, std::pair<double, long long>> by_name;
  for (const auto& [tid, sample] : after) {
    if (tid == self) continue;
    const auto found = before.find(tid);
    const double thread_cpu =
        sample.cpu_seconds - (found == before.end() ? 0.0 : found->second.cpu_seconds);
    const long long thread_switches =
        sample.switches - (found == before.end() ? 0 : found->second.switches);
    cpu += thread_cpu;
    wakeups += thread_switches;
    auto& slot = by_name[sample.name + " " + std::to_string(tid)];
    slot.first += thread_cpu;
    slot.second += thread_switches;
  }
  state.counters["core_percent"] = 100.0 * cpu / elapsed;
  state.counters["wakeups_per_s"] = static_cast<double>(wakeups) / elapsed;
  state.counters["threads"] = static_cast<double>(after.size() - 1);
  for (const auto& [name, totals] : by_name) {
    std::printf("  thread %-24s %6.3f %% of a core, %8.1f wake-ups/s\n", name.c_str(),
                100.0 * totals.first / elapsed, static_cast<double>(totals.second) / elapsed);
  }
}

constexpr double kWindowSeconds = 3.0;

void BM_IdleProcess(benchmark::State& state) {
  for (auto _ : state) MeasureIdle(state, kWindowSeconds);
}

// Argument: 0 "ModularTcp", 1 "ModularKcp" (both insecure).
void BM_IdleConnection(benchmark::State& state) {
  quendalith::bench::ForkedRuntime runtime;
  if (runtime.port() == 0) return state.SkipWithError("no runtime");
  worker::c::Worker_Connection* connection = runtime.Connect(state.range(0) == 1);
  if (connection == nullptr) return state.SkipWithError("no connection");
  // Let the set-up traffic settle first.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (auto _ : state) MeasureIdle(state, kWindowSeconds);
  worker::c::Worker_Connection_Destroy(connection);
}

// Each runs once: the measurement is the window, not the loop.
BENCHMARK(BM_IdleProcess)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleConnection)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!quendalith::bench::InitializeInterleaved(argc, argv, 3)) return 1;
  quendalith::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The anchor's share is about zero, so the figures are printed as they
  // are (medians), not as ratios.
  for (const char* row : {"BM_IdleProcess/iterations:1/real_time",
                          "BM_IdleConnection/0/iterations:1/real_time",
                          "BM_IdleConnection/1/iterations:1/real_time"}) {
    reporter.PrintTime((std::string(row) + "@core_percent").c_str(),
                       (std::string(row) + ", % of a core").c_str());
    reporter.PrintTime((std::string(row) + "@wakeups_per_s").c_str(),
                       (std::string(row) + ", wake-ups a second").c_str());
  }
  benchmark::Shutdown();
  return 0;
}
