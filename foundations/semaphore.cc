#include "foundations/semaphore.h"
#include "foundations/spin_wait.h"

#include <algorithm>

namespace quendalith::concurrency {

std::uint64_t semaphore::TakeWhatFits(std::uint64_t n) {
  // Nobody can hold more than maximum, and a smaller request cannot wrap
  // the counter.
  n = std::min(n, maximum_);
  if (n == 0) return 0;
  const std::uint64_t old = taken_.fetch_add(n);
  if (old + n <= maximum_) return n;
  // Over-taken: give the excess back at once so that concurrent acquirers
  // never hold more than maximum together.
  const std::uint64_t excess = old + n - maximum_;
  const std::uint64_t returned = std::min(n, excess);
  release(returned);
  return n - returned;
}

bool semaphore::SpinForChange() const {
  // A fixed number of pause instructions, about a microsecond: reading a
  // clock on every round would cost more than the spin saves.
  for (int round = 0; round < kSpinRounds; ++round) {
    if (CanProceed()) return true;
    CpuPause();
  }
  return CanProceed();
}

// The loop of acquire and acquire_until. `sleep` waits on the condition
// once with the lock held and returns false when its deadline passed.
template <typename Sleep>
std::uint64_t semaphore::AcquireLoop(std::uint64_t n, Sleep sleep) {
  if (n == 0) return 0;
  bool stopping = false;
  for (;;) {
    if (const std::uint64_t got = TakeWhatFits(n); got != 0) return got;
    if (stopping || maximum_ == 0) return 0;
    if (SpinForChange()) {
      stopping = shut_down_.load();
      continue;
    }
    bool woken = true;
    {
      std::unique_lock lock(mutex_);
      waiters_.fetch_add(1);
      // Every (re)entry into the wait clears `woken_` before the check, so
      // a release that follows the check sees a sleeper to wake.
      for (;;) {
        woken_.store(false);
        if (CanProceed()) break;
        if (!sleep(lock)) {
          woken = CanProceed();
          break;
        }
      }
      waiters_.fetch_sub(1);
    }
    // Out of time: one last try, then give up.
    stopping = !woken || shut_down_.load();
  }
}

std::uint64_t semaphore::acquire(std::uint64_t n) {
  return AcquireLoop(n, [this](std::unique_lock<std::mutex>& lock) {
    condition_.wait(lock);
    return true;
  });
}

std::uint64_t semaphore::acquire_until(std::uint64_t n,
                                       std::chrono::steady_clock::time_point deadline) {
  return AcquireLoop(n, [this, deadline](std::unique_lock<std::mutex>& lock) {
    return condition_.wait_until(lock, deadline) == std::cv_status::no_timeout;
  });
}

std::uint64_t semaphore::try_acquire(std::uint64_t n) { return TakeWhatFits(n); }

void semaphore::release(std::uint64_t n, std::memory_order /*order*/) {
  if (n == 0) return;
  taken_.fetch_sub(n);
  if (waiters_.load() == 0 || woken_.load()) return;
  {
    // Under the mutex a sleeper that has cleared `woken_` is either
    // waiting already or will see the units at its check.
    std::lock_guard lock(mutex_);
    if (woken_.exchange(true)) return;
  }
  condition_.notify_all();
}

void semaphore::shutdown() {
  if (shut_down_.load()) return;
  {
    std::lock_guard lock(mutex_);
    // A sequentially consistent store: a full fence on its own.
    shut_down_.store(true, std::memory_order_seq_cst);
  }
  condition_.notify_all();
}

std::uint64_t semaphore::available() const {
  const std::uint64_t taken = taken_.load();
  return taken >= maximum_ ? 0 : maximum_ - taken;
}

}  // namespace quendalith::concurrency
