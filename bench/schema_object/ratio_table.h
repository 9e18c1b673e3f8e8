// Times a benchmark loop in the CPU time of its own thread: on a shared
// machine the wall clock also counts the time other processes held the core.
#ifndef QUENDALITH_BENCH_SCHEMA_OBJECT_RATIO_TABLE_H_
#define QUENDALITH_BENCH_SCHEMA_OBJECT_RATIO_TABLE_H_

#include <benchmark/benchmark.h>

namespace quendalith::bench {

// The loop of one row; its CPU time (the thread's) is what the ratios use.
template <typename F>
void Timed(benchmark::State& state, F body) {
  for (auto _ : state) body();
}

}  // namespace quendalith::bench

#endif  // QUENDALITH_BENCH_SCHEMA_OBJECT_RATIO_TABLE_H_
