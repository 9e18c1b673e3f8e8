// Waiting awake: the processor's spin-wait hint, and bounded spins and
// yield-waits on a condition for the hand-offs where the other side usually
// answers within microseconds, sooner than a sleeping thread is woken. The
// yield-waits stand down while other work keeps the cores busy.
#ifndef QUENDALITH_FOUNDATIONS_SPIN_WAIT_H_
#define QUENDALITH_FOUNDATIONS_SPIN_WAIT_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace quendalith {

// Tells the processor this thread spins (frees the core's shared resources
// for its sibling, saves power); nothing on other targets.
inline void CpuPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Spins until `done()` holds or `wait` has passed; whether it holds. The
// clock is read once per 32 looks at `done`, which cost far less.
template <typename Done>
bool SpinUntil(Done&& done, std::chrono::steady_clock::duration wait) {
  if (done()) return true;
  const auto end = std::chrono::steady_clock::now() + wait;
  do {
    for (int round = 0; round < 32; ++round) {
      if (done()) return true;
      CpuPause();
    }
  } while (std::chrono::steady_clock::now() < end);
  return done();
}

// Whether the cores are busy with work outside these waits, as yields have
// found it. A yield that returns kSlowYieldNs or more later means another
// thread held the core that long: longer than the library's own threads
// hold one between their waits, as long as a busy thread's time slice.
// Two such yields (of any threads) within kSlowYieldsWithinNs mark the
// cores busy for kBusyForNs (one alone may be a hiccup of the machine).
class CoreContention {
 public:
  static constexpr std::int64_t kSlowYieldNs = 1'000'000;
  static constexpr std::int64_t kSlowYieldsWithinNs = 50'000'000;
  static constexpr std::int64_t kBusyForNs = 250'000'000;

  bool Busy(std::int64_t now_ns) const {
    return now_ns < busy_until_ns_.load(std::memory_order_relaxed);
  }
  // A yield took from `before_ns` to `after_ns`; whether it was slow.
  bool Yielded(std::int64_t before_ns, std::int64_t after_ns) {
    if (after_ns - before_ns < kSlowYieldNs) return false;
    const std::int64_t previous = last_slow_ns_.exchange(after_ns, std::memory_order_relaxed);
    if (after_ns - previous < kSlowYieldsWithinNs) {
      busy_until_ns_.store(after_ns + kBusyForNs, std::memory_order_relaxed);
    }
    return true;
  }

  // The one every YieldUntil shares.
  static CoreContention& Shared() {
    static CoreContention shared;
    return shared;
  }

 private:
  std::atomic<std::int64_t> last_slow_ns_{INT64_MIN / 2};
  std::atomic<std::int64_t> busy_until_ns_{INT64_MIN / 2};
};

// YieldUntil with its clock (nanoseconds), its yield and its record of
// contention given.
template <typename Done, typename Now, typename Yield>
bool YieldUntilWith(Done&& done, std::int64_t wait_ns, Now&& now_ns, Yield&& yield,
                    CoreContention& contention) {
  if (done()) return true;
  std::int64_t now = now_ns();
  if (contention.Busy(now)) return false;
  const std::int64_t end = now + wait_ns;
  do {
    yield();
    if (done()) return true;
    const std::int64_t before = now;
    now = now_ns();
    if (contention.Yielded(before, now)) return done();
  } while (now < end);
  return done();
}

// As SpinUntil, but gives the core up between looks: for waits of up to a
// few hundred microseconds, which on a small machine must not keep its
// other threads off the core. On a core another thread keeps busy, though,
// a yield hands the core over for that thread's whole time slice
// (milliseconds), long past the wait, where a sleeping thread's wake-up
// would run it at once: a yield that slow ends the wait (false), and while
// the cores are seen busy the waits end at once, so that their callers
// sleep instead.
template <typename Done>
bool YieldUntil(Done&& done, std::chrono::steady_clock::duration wait) {
  const auto now_ns = [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  return YieldUntilWith(done, std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count(),
                        now_ns, [] { std::this_thread::yield(); }, CoreContention::Shared());
}

}  // namespace quendalith

#endif  // QUENDALITH_FOUNDATIONS_SPIN_WAIT_H_
