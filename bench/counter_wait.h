// How a benchmark's thread waits for a counter another thread raises.
//
// By default it waits awake, yielding, as the anchors' own threads wait:
// on a quiet machine a sleeping waiter would add a wake-up to every batch.
// On a machine whose cores are all busy (the rows under CPU load) a yield
// hands the core to a busy thread for a whole time slice, which would
// measure the harness rather than the library; there the waiter sleeps on
// the counter (a futex), and the raise that reaches its target wakes it.
#ifndef QUENDALITH_BENCH_COUNTER_WAIT_H_
#define QUENDALITH_BENCH_COUNTER_WAIT_H_

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <thread>

namespace quendalith::bench {

// Set by rows that run under CPU load, for their duration.
inline std::atomic<bool> blocking_waits{false};

namespace counter_wait_detail {

// A sleeping waiter: its counter and the value it waits for. A raise makes
// the wake-up call only for the raise that reaches a sleeper's target, not
// for every message.
struct Sleeper {
  std::atomic<const std::atomic<int>*> counter{nullptr};
  std::atomic<int> target{INT_MAX};
};
inline Sleeper sleepers[4];

inline int* Word(const std::atomic<int>& counter) {
  static_assert(sizeof(std::atomic<int>) == sizeof(int));
  return const_cast<int*>(reinterpret_cast<const int*>(&counter));
}

}  // namespace counter_wait_detail

// Adds `n` to `counter` and wakes a waiter whose target it reached.
inline void Raise(std::atomic<int>& counter, int n = 1) {
  using namespace counter_wait_detail;
  const int now = counter.fetch_add(n) + n;
  for (Sleeper& sleeper : sleepers) {
    if (sleeper.counter.load() == &counter && now >= sleeper.target.load()) {
      ::syscall(SYS_futex, Word(counter), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
      return;
    }
  }
}

// One step of a wait for `counter` (last seen at `seen`) to reach
// `target`: a yield, or under blocking waits a sleep of at most 1 ms that
// the raise reaching `target` ends.
inline void WaitStep(const std::atomic<int>& counter, int seen, int target) {
  using namespace counter_wait_detail;
  if (!blocking_waits.load(std::memory_order_relaxed)) {
    std::this_thread::yield();
    return;
  }
  Sleeper* mine = nullptr;
  for (Sleeper& sleeper : sleepers) {
    const std::atomic<int>* none = nullptr;
    if (sleeper.counter.compare_exchange_strong(none, &counter)) {
      mine = &sleeper;
      break;
    }
  }
  // Every slot taken: a short sleep, woken or not.
  if (mine != nullptr) mine->target.store(target);
  // The target is published before the futex compares the value: a raise
  // after `seen` either finds it or changes the value compared.
  const timespec timeout{0, 1'000'000};
  ::syscall(SYS_futex, Word(counter), FUTEX_WAIT_PRIVATE, seen, &timeout, nullptr, 0);
  if (mine != nullptr) {
    mine->target.store(INT_MAX);
    mine->counter.store(nullptr);
  }
}

// Waits until `counter` reaches `target` (at most 20 s); whether it did.
inline bool WaitUntil(const std::atomic<int>& counter, int target) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (int seen = counter.load(); seen < target; seen = counter.load()) {
    if (std::chrono::steady_clock::now() > end) return false;
    WaitStep(counter, seen, target);
  }
  return true;
}

}  // namespace quendalith::bench

#endif  // QUENDALITH_BENCH_COUNTER_WAIT_H_
