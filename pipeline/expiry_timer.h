// ExpiryTimer: when the clean-up thread next has to look at the request
// maps. The clean-up thread plans its own next look from the records it
// saw; a thread that adds a record with an earlier deadline moves the time
// forward and wakes it. Between records the thread sleeps instead of
// waking every few milliseconds.
//
// Times are clock::Now() milliseconds (the steady clock). Threads:
// Schedule and Interrupt from any thread, WaitUntil from the one waiter.
#ifndef QUENDALITH_PIPELINE_EXPIRY_TIMER_H_
#define QUENDALITH_PIPELINE_EXPIRY_TIMER_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>

#include "pipeline/clock.h"

namespace quendalith::message_pipeline {

class ExpiryTimer {
 public:
  // The longest single sleep; the waiter then looks again.
  static constexpr std::int64_t kLongestWaitMs = 60000;

  // A record that must be looked at from `at_ms` on.
  void Schedule(std::int64_t at_ms) {
    std::lock_guard lock(mutex_);
    if (at_ms >= next_) return;
    next_ = at_ms;
    changed_.notify_all();
  }

  // Wakes the waiter so that it reads its stop condition.
  void Interrupt() {
    std::lock_guard lock(mutex_);
    changed_.notify_all();
  }

  // Waits until `planned_ms` or an earlier scheduled time, or until
  // `stop()` holds (checked under the lock, so an Interrupt after the
  // condition became true is never missed).
  template <typename Stop>
  void WaitUntil(std::int64_t planned_ms, Stop stop) {
    std::unique_lock lock(mutex_);
    if (planned_ms < next_) next_ = planned_ms;
    while (!stop()) {
      const std::int64_t now = clock::Now();
      if (now >= next_) break;
      const std::int64_t target = next_ - now > kLongestWaitMs ? now + kLongestWaitMs : next_;
      changed_.wait_until(lock, std::chrono::steady_clock::time_point(
                                    std::chrono::milliseconds(target)));
    }
    next_ = std::numeric_limits<std::int64_t>::max();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::int64_t next_ = std::numeric_limits<std::int64_t>::max();
};

}  // namespace quendalith::message_pipeline

#endif  // QUENDALITH_PIPELINE_EXPIRY_TIMER_H_
