// TimedTick: times one driver's (or shard's) session-manager tick and keeps
// the runtime-wide gauge "total_tick_duration_ms" equal to the sum, over all
// live drivers and shards, of their last tick's duration. Each tick adds or
// subtracts only the change of its own last duration; destruction takes
// its last duration off again.
//
// Threads: one TimedTick belongs to one driver thread; the gauge is updated
// with atomic additions from all of them.
#ifndef QUENDALITH_SHUNT_RUNTIME_TIMED_TICK_H_
#define QUENDALITH_SHUNT_RUNTIME_TIMED_TICK_H_

#include <cstdint>

#include "foundations/internal_metrics.h"
#include "shunt/runtime/session_manager_interface.h"

namespace quendalith::shunt::datagram {

namespace detail {
// Atomic changes of the "total_tick_duration_ms" gauge.
void IncrementTickDurationMetric(InternalMetrics& metrics, std::uint64_t amount);
void DecrementTickDurationMetric(InternalMetrics& metrics, std::uint64_t amount);
}  // namespace detail

class TimedTick {
 public:
  // Milliseconds of a monotonic clock; PreciseNowMs unless a test gives
  // its own.
  using Clock = std::int64_t (*)();

  // CLOCK_MONOTONIC in whole milliseconds. Not the coarse clock: drivers
  // end their read passes by this clock, and one that advances in kernel
  // ticks (often 4 ms) stretches a 1 ms pass to the next tick, so the
  // session manager's timers (acknowledgements, resends) fire late.
  static std::int64_t PreciseNowMs();

  explicit TimedTick(InternalMetrics& metrics, Clock clock = nullptr);
  ~TimedTick();
  TimedTick(const TimedTick&) = delete;
  TimedTick& operator=(const TimedTick&) = delete;

  // Enables the metrics owned by TimedTick in the runtime's metrics.
  static void EnableMetrics(InternalMetrics& metrics);

  // Ticks the session manager and returns how long it took (ms).
  std::uint64_t Tick(SessionManagerInterface& session_manager);
  // The same around any tick (a TCP shard's).
  template <typename F>
  std::uint64_t Time(F&& tick) {
    const std::int64_t start = clock_();
    tick();
    return Record(start, clock_());
  }

  std::int64_t Now() const { return clock_(); }
  std::uint64_t last_duration() const { return last_duration_; }

 private:
  // Moves the gauge by the change from the last duration.
  std::uint64_t Record(std::int64_t start, std::int64_t end);

  InternalMetrics& metrics_;
  Clock clock_;
  std::uint64_t last_duration_ = 0;
};

}  // namespace quendalith::shunt::datagram

#endif  // QUENDALITH_SHUNT_RUNTIME_TIMED_TICK_H_
