#include "foundations/process_barrier.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace quendalith {
namespace {

// Two threads each write their word and then read the other's, started
// together many times: without a barrier on either side, a core reads the
// other word before its own store left its buffer, and in some rounds both
// read the old values (so neither of two ending users would release).
// Ordered by a free barrier on one side and the process-wide one on the
// other, at least one side always reads the other's write.
TEST(ProcessBarrier, OfTwoThreadsThatWriteThenReadAtLeastOneSeesTheOther) {
  if (!process_barrier::Available()) GTEST_SKIP() << "the system offers no process-wide barrier";
  constexpr int kRounds = 20000;
  std::atomic<int> light_word{0};
  std::atomic<int> heavy_word{0};
  std::atomic<int> round{0};
  std::atomic<int> ready{0};
  int light_saw[kRounds];
  int heavy_saw[kRounds];

  std::thread light([&] {
    for (int r = 1; r <= kRounds; ++r) {
      while (round.load(std::memory_order_acquire) != r) {
      }
      light_word.store(r, std::memory_order_relaxed);
      process_barrier::Light();
      light_saw[r - 1] = heavy_word.load(std::memory_order_relaxed);
      ready.fetch_add(1, std::memory_order_acq_rel);
    }
  });
  std::thread heavy([&] {
    for (int r = 1; r <= kRounds; ++r) {
      while (round.load(std::memory_order_acquire) != r) {
      }
      heavy_word.store(r, std::memory_order_relaxed);
      process_barrier::Heavy();
      heavy_saw[r - 1] = light_word.load(std::memory_order_relaxed);
      ready.fetch_add(1, std::memory_order_acq_rel);
    }
  });
  for (int r = 1; r <= kRounds; ++r) {
    ready.store(0, std::memory_order_relaxed);
    round.store(r, std::memory_order_release);
    while (ready.load(std::memory_order_acquire) != 2) {
    }
  }
  light.join();
  heavy.join();

  int both_missed = 0;
  for (int r = 1; r <= kRounds; ++r) {
    if (light_saw[r - 1] != r && heavy_saw[r - 1] != r) ++both_missed;
  }
  EXPECT_EQ(both_missed, 0) << "of " << kRounds << " rounds";
}

}  // namespace
}  // namespace quendalith
