// CPU seconds per operation of the object model and of libprotobuf, by
// operation, printed as ratios when the bench program exits.
#ifndef QUENDALITH_BENCH_SCHEMA_OBJECT_RATIO_TABLE_H_
#define QUENDALITH_BENCH_SCHEMA_OBJECT_RATIO_TABLE_H_

#include <benchmark/benchmark.h>

#include <time.h>

#include <cstdint>
#include <map>
#include <string>

namespace quendalith::bench {

std::map<std::string, std::pair<double, double>>& RatioTable();  // {pbio, protobuf}

// CPU seconds of the calling thread: on a shared machine the wall clock
// also counts the time other processes held the core.
inline double ThreadSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Times the benchmark loop by hand so that the ratio can be printed.
template <typename F>
void Timed(benchmark::State& state, const char* op, bool pbio, F body) {
  std::int64_t n = 0;
  const double start = ThreadSeconds();
  for (auto _ : state) {
    body();
    ++n;
  }
  const double elapsed = ThreadSeconds() - start;
  // The best of all runs (and repetitions): other load on the machine only
  // ever adds time.
  if (n == 0) return;
  auto& slot = RatioTable()[op];
  double& best = pbio ? slot.first : slot.second;
  const double per_op = elapsed / static_cast<double>(n);
  if (best == 0 || per_op < best) best = per_op;
}

}  // namespace quendalith::bench

#endif  // QUENDALITH_BENCH_SCHEMA_OBJECT_RATIO_TABLE_H_
