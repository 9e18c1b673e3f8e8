// CpuLoad: one busy thread per core at normal priority while it lives, as
// a game's own worker threads keep every core of a server busy. Rows under
// load show how the measured side shares the cores with them.
#ifndef QUENDALITH_BENCH_CPU_LOAD_H_
#define QUENDALITH_BENCH_CPU_LOAD_H_

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "bench/counter_wait.h"

namespace quendalith::bench {

class CpuLoad {
 public:
  CpuLoad() {
    blocking_waits.store(true);
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < cores; ++i) {
      threads_.emplace_back([this] {
        unsigned long long work = 0;
        while (!stop_.load(std::memory_order_relaxed)) {
          for (int k = 0; k < 1000; ++k) work = work * 6364136223846793005ull + 1;
        }
        sink_.fetch_add(work, std::memory_order_relaxed);
      });
    }
  }
  ~CpuLoad() {
    stop_.store(true);
    for (auto& thread : threads_) thread.join();
    blocking_waits.store(false);
  }
  CpuLoad(const CpuLoad&) = delete;
  CpuLoad& operator=(const CpuLoad&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::atomic<unsigned long long> sink_{0};  // keeps the work from being dropped
  std::vector<std::thread> threads_;
};

}  // namespace quendalith::bench

#endif  // QUENDALITH_BENCH_CPU_LOAD_H_
