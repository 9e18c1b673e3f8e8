#include "foundations/spin_wait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

namespace quendalith {
namespace {

TEST(SpinUntil, ReportsWhetherTheConditionCameTrue) {
  using std::chrono::microseconds;
  int looks = 0;
  // True at once: one look, no spin.
  EXPECT_TRUE(SpinUntil([&] { return ++looks > 0; }, microseconds(0)));
  EXPECT_EQ(looks, 1);
  // Comes true after a few looks, within the wait.
  looks = 0;
  EXPECT_TRUE(SpinUntil([&] { return ++looks == 40; }, std::chrono::seconds(10)));
  EXPECT_EQ(looks, 40);
  // Never true: gives up once the wait has passed, after a last look.
  looks = 0;
  EXPECT_FALSE(SpinUntil([&] { return ++looks < 0; }, microseconds(50)));
  EXPECT_GT(looks, 1);
}

// A yield-wait on a clock the test moves: each yield takes `yield_ns`.
struct FakeWait {
  std::int64_t now = 1'000'000'000;
  std::int64_t yield_ns = 1'000;
  int yields = 0;
  CoreContention contention;

  // Waits up to `wait_ns` for a condition that comes true after `true_after`
  // yields (never for -1).
  bool Wait(std::int64_t wait_ns, int true_after = -1) {
    const int start = yields;
    return YieldUntilWith([&] { return true_after >= 0 && yields - start >= true_after; }, wait_ns,
                          [&] { return now; },
                          [&] {
                            ++yields;
                            now += yield_ns;
                          },
                          contention);
  }
};

TEST(YieldUntil, WaitsUntilTheConditionOrTheEnd) {
  FakeWait wait;
  EXPECT_TRUE(wait.Wait(100'000, 0));
  EXPECT_EQ(wait.yields, 0);
  EXPECT_TRUE(wait.Wait(100'000, 7));
  EXPECT_EQ(wait.yields, 7);
  wait.yields = 0;
  EXPECT_FALSE(wait.Wait(100'000));
  EXPECT_EQ(wait.yields, 100);  // 1 us each
}

TEST(YieldUntil, EndsAtASlowYieldAndStandsDownWhileTheCoresAreBusy) {
  using C = CoreContention;
  FakeWait wait;
  // One slow yield ends that wait only: the next one yields again.
  wait.yield_ns = C::kSlowYieldNs;
  EXPECT_FALSE(wait.Wait(100'000'000));
  EXPECT_EQ(wait.yields, 1);
  wait.yield_ns = 1'000;
  wait.now += C::kSlowYieldsWithinNs;
  EXPECT_FALSE(wait.Wait(10'000));
  EXPECT_EQ(wait.yields, 11);
  EXPECT_FALSE(wait.contention.Busy(wait.now));

  // Two within the window: the waits end at once, without a yield...
  wait.yield_ns = C::kSlowYieldNs;
  EXPECT_FALSE(wait.Wait(100'000'000));
  wait.now += C::kSlowYieldsWithinNs / 2;
  EXPECT_FALSE(wait.Wait(100'000'000));
  EXPECT_EQ(wait.yields, 13);
  EXPECT_TRUE(wait.contention.Busy(wait.now));
  wait.yield_ns = 1'000;
  EXPECT_FALSE(wait.Wait(100'000'000));
  EXPECT_EQ(wait.yields, 13);
  // ...though a condition already true is still seen...
  EXPECT_TRUE(wait.Wait(100'000'000, 0));
  // ...and once the time has passed they yield-wait again.
  wait.now += C::kBusyForNs;
  EXPECT_TRUE(wait.Wait(100'000'000, 3));
  EXPECT_EQ(wait.yields, 16);
}

TEST(YieldUntil, SeesAConditionThatCameTrueDuringASlowYield) {
  FakeWait wait;
  wait.yield_ns = CoreContention::kSlowYieldNs * 2;
  EXPECT_TRUE(wait.Wait(100'000, 1));
  EXPECT_EQ(wait.yields, 1);
}

}  // namespace
}  // namespace quendalith
