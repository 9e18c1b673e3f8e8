// Seconds per operation of the object model and of libprotobuf, by
// operation, printed as ratios when the bench program exits.
#ifndef QUENDALITH_BENCH_SCHEMA_OBJECT_RATIO_TABLE_H_
#define QUENDALITH_BENCH_SCHEMA_OBJECT_RATIO_TABLE_H_

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

namespace quendalith::bench {

std::map<std::string, std::pair<double, double>>& RatioTable();  // {pbio, protobuf}

// Times the benchmark loop by hand so that the ratio can be printed.
template <typename F>
void Timed(benchmark::State& state, const char* op, bool pbio, F body) {
  std::int64_t n = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    body();
    ++n;
  }
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  auto& slot = RatioTable()[op];
  (pbio ? slot.first : slot.second) = n > 0 ? elapsed / static_cast<double>(n) : 0;
}

}  // namespace quendalith::bench

#endif  // QUENDALITH_BENCH_SCHEMA_OBJECT_RATIO_TABLE_H_
