/*
 * Checks the unit counts that acquiring, releasing and shutting down leave behind, on a single
 * thread, so an untimed wait would hang the test. A table runs the same start state through the
 * waiting and the non-waiting acquire; the later tests follow one semaphore through calls that
 * build on each other.
 */
#include "foundations/semaphore.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace quendalith::concurrency {
namespace {

// Single-threaded arithmetic: none of these calls may block.
TEST(Semaphore, TakesWhatIsAvailableWithoutWaitingForTheRest) {
  struct Case {
    const char* name;
    std::uint64_t maximum;
    std::uint64_t taken;
    bool shut_down;
    std::uint64_t request;
    std::uint64_t obtained;
    std::uint64_t available_after;
  };
  // With two free and 4 asked, the counter goes from 3 to 7, which is 2 over the maximum of 5: 2
  // are given back and 2 kept. The huge request is first cut to the maximum of 3, or the addition
  // would wrap.
  const Case cases[] = {
      {"all free, part asked", 3, 0, false, 2, 2, 1},
      {"all free, more asked", 3, 0, false, 5, 3, 0},
      {"two free, more asked", 5, 3, false, 4, 2, 0},
      {"zero asked", 3, 0, false, 0, 0, 3},
      {"shut down, none free", 3, 3, true, 1, 0, 0},
      {"shut down, two free", 4, 2, true, 5, 2, 0},
      {"huge request", 3, 1, false, std::numeric_limits<std::uint64_t>::max(), 2, 0},
      {"empty semaphore after shutdown", 0, 0, true, 1, 0, 0},
      // No unit can ever be released into it: waiting would hang for good.
      {"empty semaphore", 0, 0, false, 1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One semaphore for each call, as the first call changes the count.
    semaphore blocking(c.maximum, c.taken);
    semaphore trying(c.maximum, c.taken);
    if (c.shut_down) {
      blocking.shutdown();
      trying.shutdown();
    }
    EXPECT_EQ(blocking.acquire(c.request), c.obtained);
    EXPECT_EQ(blocking.available(), c.available_after);
    EXPECT_EQ(trying.try_acquire(c.request), c.obtained);
    EXPECT_EQ(trying.available(), c.available_after);
  }
}

TEST(Semaphore, TryAcquireNeverBlocksAndReleaseMakesUnitsAvailable) {
  semaphore s(3, 3);
  EXPECT_EQ(s.available(), 0u);
  EXPECT_EQ(s.try_acquire(1), 0u);
  s.release(0);
  EXPECT_EQ(s.available(), 0u);
  s.release(2, std::memory_order_relaxed);
  EXPECT_EQ(s.available(), 2u);
  // 1 taken plus 3 asked makes 4, one over the maximum of 3, so one unit goes back.
  EXPECT_EQ(s.try_acquire(3), 2u);
  EXPECT_EQ(s.try_acquire(1), 0u);
  s.release(3);
  EXPECT_EQ(s.acquire(1), 1u);
  EXPECT_EQ(s.available(), 2u);
}

TEST(Semaphore, ShutdownIsForGoodAndIdempotent) {
  semaphore s(2, 2);
  EXPECT_FALSE(s.is_shut_down());
  s.shutdown();
  s.shutdown();
  EXPECT_TRUE(s.is_shut_down());
  // The shutdown flag ends the spin and one more try finds nothing, so acquire returns without
  // sleeping.
  EXPECT_EQ(s.acquire(1), 0u);
  s.release(1);
  EXPECT_EQ(s.acquire(1), 1u);  // free units are still handed out
  EXPECT_EQ(s.acquire(1), 0u);
  EXPECT_TRUE(s.is_shut_down());
}

TEST(Semaphore, TimedAcquireGivesUpAtTheDeadline) {
  semaphore s(1, 1);
  const auto past = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  // The deadline matters only after a first try and the spin have failed; the wait then times out
  // and a last try gets 0.
  EXPECT_EQ(s.acquire_until(1, past), 0u);
  EXPECT_EQ(s.acquire_until(1, std::chrono::steady_clock::now() + std::chrono::milliseconds(5)),
            0u);
  s.release(1);
  EXPECT_EQ(s.acquire_until(1, past), 1u);  // available units need no time
}

}  // namespace
}  // namespace quendalith::concurrency
