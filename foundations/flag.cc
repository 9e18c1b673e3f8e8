/*
 * Keeps a bool under a mutex with a condition variable: get_and_set changes it and notifies,
 * wait_for sleeps until it is set or time runs out, and clear resets it without waking anyone.
 */
#include "foundations/flag.h"

namespace quendalith::concurrency {

bool flag::get_and_set() {
  bool previous;
  {
    std::lock_guard lock(mutex_);
    previous = set_;
    set_ = true;
  }
  // Notifying after the lock is released lets a woken waiter take the mutex at once.
  condition_.notify_all();
  return previous;
}

bool flag::wait_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (set_ || timeout <= std::chrono::milliseconds::zero()) return set_;
  const clock::time_point now = clock::now();
  // now + timeout would overflow the clock's nanosecond count.
  if (timeout >= std::chrono::duration_cast<std::chrono::milliseconds>(clock::time_point::max() - now)) {
    condition_.wait(lock, [this] { return set_; });
    return true;
  }
  // The predicate sends a spurious wake-up back to waiting until the same fixed deadline.
  condition_.wait_until(lock, now + timeout, [this] { return set_; });
  return set_;
}

bool flag::is_set() const {
  std::lock_guard lock(mutex_);
  return set_;
}

void flag::clear() {
  std::lock_guard lock(mutex_);
  set_ = false;
}

}  // namespace quendalith::concurrency
