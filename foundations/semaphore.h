// concurrency::semaphore: a counting semaphore of `maximum` units whose
// shutdown ends every wait for good.
//
// acquire(n) takes what is available (up to n) without waiting for the
// rest; it waits only while no unit at all is free and the semaphore is not
// shut down, spinning about a microsecond before it sleeps. After shutdown
// units that are still free are handed out, and 0 is returned instead of
// waiting when none are.
//
// Thread rules: every operation may be called from any thread. The fast
// paths (try_acquire, acquire with units free, release without waiters or
// with every sleeper already woken) are single atomic read-modify-writes;
// the mutex is taken only to sleep, to wake sleepers and to shut down.
//
// Wake-ups: a release wakes every sleeper at once (one system call), and
// later releases skip the wake until some thread goes to sleep again. A
// producer that releases one unit per item while its consumer is being
// woken thus pays one wake per sleep, not one per item. `woken_` is true
// while every thread in a wait has been notified since it began waiting:
// a thread clears it, under the mutex, each time it starts to wait.
// All atomics are sequentially consistent: release's loads of `waiters_`
// and `woken_` must not be reordered before its subtraction, and a
// sleeper's clearing of `woken_` not after its check for free units, or a
// sleeper could miss its wake-up.
#ifndef QUENDALITH_FOUNDATIONS_SEMAPHORE_H_
#define QUENDALITH_FOUNDATIONS_SEMAPHORE_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace quendalith::concurrency {

class semaphore {
 public:
  // (n, 0): every unit free; (n, n): none free.
  semaphore(std::uint64_t maximum, std::uint64_t initially_taken)
      : maximum_(maximum), taken_(initially_taken) {}
  semaphore(const semaphore&) = delete;
  semaphore& operator=(const semaphore&) = delete;

  // Units obtained, 0 to n; 0 only when n is 0, when the maximum is 0 (at
  // once, without waiting: no unit can ever become free) or when the
  // semaphore is shut down with nothing free.
  std::uint64_t acquire(std::uint64_t n);
  // As acquire, but gives up waiting at `deadline` (steady clock) and then
  // returns 0.
  std::uint64_t acquire_until(std::uint64_t n, std::chrono::steady_clock::time_point deadline);
  // Never waits.
  std::uint64_t try_acquire(std::uint64_t n);
  // Makes n units available and wakes the sleepers not yet woken. The
  // memory order is accepted for interface compatibility and not used.
  void release(std::uint64_t n, std::memory_order order = std::memory_order_seq_cst);
  void shutdown();

  std::uint64_t available() const;
  std::uint64_t maximum() const { return maximum_; }
  bool is_shut_down() const { return shut_down_.load(); }

 private:
  // Steps of acquire: take, keep what fitted, give the excess back.
  std::uint64_t TakeWhatFits(std::uint64_t n);
  template <typename Sleep>
  std::uint64_t AcquireLoop(std::uint64_t n, Sleep sleep);
  // Spins about a microsecond; true when acquire should try again (units
  // appeared or the semaphore was shut down).
  bool SpinForChange() const;
  bool CanProceed() const { return taken_.load() < maximum_ || shut_down_.load(); }
  static constexpr int kSpinRounds = 32;

  const std::uint64_t maximum_;
  // Its own cache line: producers and consumers write it on every unit.
  // Padding, not alignas: the library's allocator (a host's operator new)
  // promises only the default alignment, and queues holding a semaphore
  // are built in its blocks.
  [[maybe_unused]] char pad_before_taken_[64];
  std::atomic<std::uint64_t> taken_;
  [[maybe_unused]] char pad_after_taken_[64 - sizeof(std::atomic<std::uint64_t>)];
  std::atomic<std::uint64_t> waiters_{0};
  std::atomic<bool> woken_{false};
  std::atomic<bool> shut_down_{false};
  std::mutex mutex_;
  std::condition_variable condition_;
};

}  // namespace quendalith::concurrency

#endif  // QUENDALITH_FOUNDATIONS_SEMAPHORE_H_
