#include "pipeline/expiry_timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>

namespace quendalith::message_pipeline {
namespace {

constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();

// A waiter with nothing planned sleeps until a record is scheduled; the
// scheduled time (already due here) ends the wait. Interrupt ends a wait
// once the stop condition holds. The joins are the assertions: a lost
// wake-up hangs the test (ctest's time-out is the guard).
TEST(ExpiryTimerThreads, ScheduleAndInterruptEndTheWait) {
  ExpiryTimer timer;
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  std::thread waiter([&] {
    timer.WaitUntil(kNever, [&] { return stop.load(); });
    rounds.fetch_add(1);
    timer.WaitUntil(kNever, [&] { return stop.load(); });
    rounds.fetch_add(1);
  });
  while (rounds.load() == 0) {
    timer.Schedule(clock::Now());
    std::this_thread::yield();
  }
  stop.store(true);
  timer.Interrupt();
  waiter.join();
  EXPECT_EQ(rounds.load(), 2);
}

// A later time does not replace an earlier one; a planned time in the past
// returns at once.
TEST(ExpiryTimerThreads, EarliestTimeWins) {
  ExpiryTimer timer;
  timer.Schedule(clock::Now() - 1);
  timer.Schedule(kNever - 1);
  timer.WaitUntil(kNever, [] { return false; });  // returns: the earlier one is due
  timer.WaitUntil(clock::Now() - 5, [] { return false; });
  SUCCEED();
}

}  // namespace
}  // namespace quendalith::message_pipeline
