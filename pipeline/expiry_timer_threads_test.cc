#include "pipeline/expiry_timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <thread>

namespace quendalith::message_pipeline {
namespace {

constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();

// A waiter with nothing planned sleeps until a record is scheduled; the
// scheduled time (already due here) ends the wait. Interrupt ends a wait
// once the stop condition holds. A lost wake-up would leave the waiter
// asleep for a whole long wait (a minute): both must end far sooner.
TEST(ExpiryTimerThreads, ScheduleAndInterruptEndTheWait) {
  const auto start = std::chrono::steady_clock::now();
  ExpiryTimer timer;
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  std::thread waiter([&] {
    timer.WaitUntil(kNever, [&] { return stop.load(); });
    rounds.fetch_add(1);
    timer.WaitUntil(kNever, [&] { return stop.load(); });
    rounds.fetch_add(1);
  });
  // Each step waits a little first so that the waiter is likely asleep
  // (the test holds either way): the wake-up is what is under test.
  const auto asleep = [] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); };
  asleep();
  timer.Schedule(clock::Now());
  while (rounds.load() == 0 && std::chrono::steady_clock::now() - start < std::chrono::seconds(5)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  asleep();
  stop.store(true);
  timer.Interrupt();
  waiter.join();
  EXPECT_EQ(rounds.load(), 2);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// A later time does not replace an earlier one; a planned time in the past
// returns at once. The waits run on a thread of their own: one that
// misses a due time would sleep on, so the test gives up after a bound far
// below the sleep and wakes it to end.
TEST(ExpiryTimerThreads, EarliestTimeWins) {
  ExpiryTimer timer;
  std::atomic<bool> give_up{false};
  const auto stop = [&] { return give_up.load(); };
  timer.Schedule(clock::Now() - 1);
  timer.Schedule(kNever - 1);
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  std::thread waiter([&] {
    timer.WaitUntil(kNever, stop);  // the earlier time is due
    timer.WaitUntil(clock::Now() - 5, stop);
    done.set_value();
  });
  const bool returned = finished.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  give_up.store(true);
  timer.Interrupt();
  waiter.join();
  EXPECT_TRUE(returned) << "a wait slept past a time already due";
}

}  // namespace
}  // namespace quendalith::message_pipeline
