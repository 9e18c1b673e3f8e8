#include "foundations/flag.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace quendalith::concurrency {
namespace {

TEST(Flag, FirstGetAndSetSeesFalse) {
  flag f;
  EXPECT_FALSE(f.is_set());
  EXPECT_FALSE(f.wait_for(std::chrono::milliseconds(0)));
  EXPECT_FALSE(f.wait_for(std::chrono::milliseconds(-5)));
  EXPECT_FALSE(f.get_and_set());
  EXPECT_TRUE(f.get_and_set());
  EXPECT_TRUE(f.wait_for(std::chrono::milliseconds(0)));
  EXPECT_TRUE(f.wait_for(std::chrono::milliseconds::max()));  // no overflow, no wait
  f.clear();
  EXPECT_FALSE(f.is_set());
}

// Regression: waits were measured on the system clock, which a change of
// the wall-clock time moves.
static_assert(flag::clock::is_steady);

TEST(Flag, TimedWaitOnAClearFlagTimesOut) {
  flag f;
  EXPECT_FALSE(f.wait_for(std::chrono::milliseconds(5)));
}

// Racing setters: exactly one sees false; every waiter, including one with
// a time-out too large for the clock, wakes with true.
TEST(Flag, OneSetterWinsAndAllWaitersWake) {
  for (int round = 0; round < 50; ++round) {
    flag f;
    std::atomic<int> winners{0};
    std::atomic<int> woken_true{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) {
      threads.emplace_back([&, i] {
        const auto timeout =
            i == 0 ? std::chrono::milliseconds::max() : std::chrono::milliseconds(600000);
        if (f.wait_for(timeout)) ++woken_true;
      });
    }
    for (int i = 0; i < 3; ++i) {
      threads.emplace_back([&] {
        if (!f.get_and_set()) ++winners;
      });
    }
    for (auto& t : threads) t.join();
    ASSERT_EQ(winners.load(), 1);
    ASSERT_EQ(woken_true.load(), 3);
  }
}

}  // namespace
}  // namespace quendalith::concurrency
