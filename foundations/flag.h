// concurrency::flag: a one-shot event. Setting it wakes every waiter; a
// wait takes a time-out in milliseconds, measured on the steady clock so
// that a change of the wall-clock time neither stretches nor cuts it.
// Any thread may set, wait or clear.
#ifndef QUENDALITH_FOUNDATIONS_FLAG_H_
#define QUENDALITH_FOUNDATIONS_FLAG_H_

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace quendalith::concurrency {

class flag {
 public:
  using clock = std::chrono::steady_clock;

  flag() = default;
  flag(const flag&) = delete;
  flag& operator=(const flag&) = delete;

  // Sets the flag and wakes all waiters; returns the previous value, so
  // exactly one caller ever sees false.
  bool get_and_set();
  // Waits until the flag is set or `timeout` has passed; returns the flag's
  // value at the end. A zero or negative time-out only reads it; a time-out
  // too large for the clock waits without a deadline.
  bool wait_for(std::chrono::milliseconds timeout);
  bool is_set() const;
  // Clears the flag again (for owners that reuse it between episodes).
  void clear();

 private:
  bool set_ = false;
  mutable std::mutex mutex_;
  std::condition_variable condition_;
};

}  // namespace quendalith::concurrency

#endif  // QUENDALITH_FOUNDATIONS_FLAG_H_
