/*
 * Tests the deadline class twice, on a clock set by hand and on the system's coarse monotonic
 * clock. With the fake clock, time moves only when a test assigns it, so remaining times are
 * compared exactly. With the real clock, the tests check only order and lower bounds, and loops
 * that wait give up after ten seconds on the precise clock. The coarse clock itself is compared
 * with direct kernel readings.
 */
#include "foundations/basic_timeout.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cstdint>
#include <limits>

#include "foundations/coarse_steady_clock.h"

namespace quendalith {
namespace {

// A clock the test moves by hand.
struct FakeClock {
  using rep = std::int64_t;
  using period = std::milli;
  using duration = std::chrono::duration<rep, period>;
  using time_point = std::chrono::time_point<FakeClock, duration>;
  // Part of what a standard clock type offers, though nothing here reads it for this one.
  [[maybe_unused]] static constexpr bool is_steady = true;
  // Shared by all tests that use the fake clock, so each sets it before building a timeout.
  static inline std::int64_t ms = 0;
  static time_point now() { return time_point(duration(ms)); }
};

using FakeTimeout = BasicTimeout<FakeClock>;

// The two largest inputs would turn negative in the signed conversion if the cap came later. At
// 2^62 the clock still leaves ample room below 2^63 for seven days.
TEST(BasicTimeout, TimeoutIsCappedAtSevenDays) {
  struct Case {
    std::uint64_t given;
    std::uint64_t stored;
  };
  const Case cases[] = {
      {0, 0},
      {1, 1},
      {604799999, 604799999},
      {604800000, 604800000},
      {604800001, 604800000},
      {std::numeric_limits<std::uint64_t>::max(), 604800000},
      {std::uint64_t{1} << 63, 604800000},
  };
  // Start late in a long uptime: the capped deadline still does not overflow.
  FakeClock::ms = std::int64_t{1} << 62;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    FakeTimeout t(c.given);
    EXPECT_EQ(t.timeout_ms(), c.stored);
    EXPECT_EQ(t.time_remaining_ms(), c.stored);
    EXPECT_EQ(t.deadline().time_since_epoch().count(),
              FakeClock::ms + static_cast<std::int64_t>(c.stored));
  }
}

// The deadline is 1000 + 250 = 1250: one millisecond is left at 1249 and none at 1250 itself.
// Later times must give 0, where a plain unsigned subtraction would wrap to a huge number.
TEST(BasicTimeout, RemainingCountsDownAndNeverGoesBelowZero) {
  FakeClock::ms = 1000;
  FakeTimeout t(250);
  struct Step {
    std::int64_t now;
    std::uint64_t remaining;
  };
  const Step steps[] = {
      {1000, 250}, {1001, 249}, {1249, 1}, {1250, 0}, {1251, 0}, {1000000, 0},
      {std::numeric_limits<std::int64_t>::max(), 0},
  };
  for (const Step& s : steps) {
    FakeClock::ms = s.now;
    EXPECT_EQ(t.time_remaining_ms(), s.remaining) << "at " << s.now;
    EXPECT_EQ(t.expired(), s.remaining == 0);
  }
}

// The deadline equals the current time, and reaching it already counts as expired.
TEST(BasicTimeout, ZeroTimeoutIsExpiredAtOnce) {
  FakeClock::ms = 77;
  FakeTimeout t(0);
  EXPECT_EQ(t.deadline().time_since_epoch().count(), 77);
  EXPECT_EQ(t.time_remaining_ms(), 0u);
}

TEST(BasicTimeout, ResetAfterExpiryGivesTheFullCappedTimeoutAgain) {
  FakeClock::ms = 10;
  FakeTimeout t(std::numeric_limits<std::uint64_t>::max());
  // Five milliseconds past the capped deadline.
  FakeClock::ms += 604800000 + 5;
  EXPECT_EQ(t.time_remaining_ms(), 0u);
  t.reset_timeout();
  EXPECT_EQ(t.time_remaining_ms(), 604800000u);
  FakeClock::ms += 100;
  EXPECT_EQ(t.time_remaining_ms(), 604800000u - 100);
}

std::int64_t RawMs(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  // Drops the fraction of a millisecond: 2 s and 1999999 ns give 2001.
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The four readings are taken in order from a clock that never goes back, so each may equal the
// next but not exceed it. The outer two come straight from the kernel and enclose the two under
// test.
TEST(CoarseSteadyClock, ReadsTheCoarseMonotonicClockInMilliseconds) {
  for (int i = 0; i < 1000; ++i) {
    const std::int64_t before = RawMs(CLOCK_MONOTONIC_COARSE);
    const std::int64_t clock = qsl::coarse_steady_clock::now().time_since_epoch().count();
    const std::int64_t plain = shunt::GetCurrentTimeMs();
    const std::int64_t after = RawMs(CLOCK_MONOTONIC_COARSE);
    ASSERT_LE(before, clock);
    ASSERT_LE(clock, plain);
    ASSERT_LE(plain, after);
  }
  static_assert(qsl::coarse_steady_clock::is_steady);
  static_assert(std::is_same_v<qsl::coarse_steady_clock::rep, std::int64_t>);
}

// Waits (bounded) for the coarse clock to step and checks the step against
// the kernel's advertised resolution. No upper bound on elapsed time: a busy
// machine may deschedule us for long.
TEST(CoarseSteadyClock, AdvancesInTicksAndNeverGoesBack) {
  timespec res{};
  ASSERT_EQ(clock_getres(CLOCK_MONOTONIC_COARSE, &res), 0);
  const std::int64_t start = shunt::GetCurrentTimeMs();
  std::int64_t last = start;
  // Measured on the precise clock, so the loop ends even if the coarse one stands still.
  const std::int64_t give_up = RawMs(CLOCK_MONOTONIC) + 10000;
  while (last == start && RawMs(CLOCK_MONOTONIC) < give_up) {
    const std::int64_t now = shunt::GetCurrentTimeMs();
    ASSERT_GE(now, last);
    last = now;
  }
  EXPECT_GT(last, start) << "the coarse clock did not move in 10 s";
}

// A short deadline on the real clock: the remaining time never exceeds the
// time-out, never rises, reaches 0, and when it does at least the time-out
// has passed on the precise clock, less the coarse clock's granularity.
TEST(BasicTimeout, ExpiresOnTheCoarseClockWithinOneTick) {
  timespec res{};
  ASSERT_EQ(clock_getres(CLOCK_MONOTONIC_COARSE, &res), 0);
  // Rounds up to whole milliseconds: 3333333 ns becomes 4.
  const std::int64_t tick_ms = res.tv_sec * 1000 + (res.tv_nsec + 999999) / 1000000;
  constexpr std::uint64_t kTimeoutMs = 30;

  // Read before the timeout is built, so the measured span cannot start later than the deadline's
  // own.
  const std::int64_t precise_start = RawMs(CLOCK_MONOTONIC);
  Timeout t(kTimeoutMs);
  std::uint64_t previous = t.time_remaining_ms();
  ASSERT_LE(previous, kTimeoutMs);
  const std::int64_t give_up = precise_start + 10000;
  while (previous != 0 && RawMs(CLOCK_MONOTONIC) < give_up) {
    const std::uint64_t remaining = t.time_remaining_ms();
    ASSERT_LE(remaining, previous);
    previous = remaining;
  }
  // Tells expiry apart from the loop giving up.
  ASSERT_EQ(previous, 0u) << "a 30 ms deadline did not expire in 10 s";
  const std::int64_t elapsed = RawMs(CLOCK_MONOTONIC) - precise_start;
  // A coarse reading can lag by up to a tick, so the deadline may be set that much early. The
  // extra 1 covers truncation to milliseconds. With a 4 ms tick, 21 ms suffice: 21 + 8 + 1 = 30.
  EXPECT_GE(elapsed + 2 * tick_ms + 1, static_cast<std::int64_t>(kTimeoutMs));
}

}  // namespace
}  // namespace quendalith
