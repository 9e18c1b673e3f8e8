// A deadline: a time-out in milliseconds started on a clock. Passed by const
// reference down a call chain; each step waits at most time_remaining_ms(),
// so one deadline bounds the whole chain.
//
// The time-out is capped at seven days, so now + time-out never overflows
// the clock's 64-bit millisecond count, and the remaining time never goes
// below zero or wraps. Not synchronised: one thread resets a timeout while
// others may only read it if they hold the same lock.
#ifndef QUENDALITH_FOUNDATIONS_BASIC_TIMEOUT_H_
#define QUENDALITH_FOUNDATIONS_BASIC_TIMEOUT_H_

#include <algorithm>
#include <cstdint>

#include "foundations/coarse_steady_clock.h"

namespace quendalith {

inline constexpr std::uint64_t kMaxTimeoutMs = 604800000;  // seven days

template <typename Clock = qsl::coarse_steady_clock>
class BasicTimeout {
 public:
  using clock = Clock;
  using time_point = typename Clock::time_point;
  using duration = typename Clock::duration;

  explicit BasicTimeout(std::uint64_t timeout_ms)
      : timeout_ms_(std::min(timeout_ms, kMaxTimeoutMs)), deadline_(DeadlineFromNow()) {}

  // Milliseconds until the deadline; 0 once it is reached or passed.
  std::uint64_t time_remaining_ms() const {
    // Clock readings are non-negative (monotonic since boot), so the
    // unsigned comparison is the plain one.
    const auto now = static_cast<std::uint64_t>(Millis(Clock::now()));
    const auto deadline = static_cast<std::uint64_t>(Millis(deadline_));
    return deadline <= now ? 0 : deadline - now;
  }

  bool expired() const { return time_remaining_ms() == 0; }

  // Starts the stored (capped) time-out again from now.
  void reset_timeout() { deadline_ = DeadlineFromNow(); }

  std::uint64_t timeout_ms() const { return timeout_ms_; }
  time_point deadline() const { return deadline_; }

 private:
  static std::int64_t Millis(time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  }
  time_point DeadlineFromNow() const {
    return Clock::now() + std::chrono::duration_cast<duration>(
                              std::chrono::milliseconds(static_cast<std::int64_t>(timeout_ms_)));
  }

  std::uint64_t timeout_ms_;
  time_point deadline_;
};

using Timeout = BasicTimeout<qsl::coarse_steady_clock>;

}  // namespace quendalith

#endif  // QUENDALITH_FOUNDATIONS_BASIC_TIMEOUT_H_
