/*
 * Measures how long a tick runs and turns the result into a change of a shared gauge. Tick passes
 * the session manager's tick to Time, which reads the clock on both sides and gives the readings
 * to Record. Record and the destructor both work from last_duration_, so the metrics must outlive
 * the object.
 */
#include "shunt/runtime/timed_tick.h"

#include "foundations/metric_declaration.h"
#include "foundations/monotonic_micros.h"

namespace quendalith::shunt::datagram {
namespace {

const GaugeMetric<TimedTick> kTotalTickDuration{"total_tick_duration_ms"};

}  // namespace

namespace detail {

void IncrementTickDurationMetric(InternalMetrics& metrics, std::uint64_t amount) {
  kTotalTickDuration.Add(metrics, amount);
}

void DecrementTickDurationMetric(InternalMetrics& metrics, std::uint64_t amount) {
  kTotalTickDuration.Subtract(metrics, amount);
}

}  // namespace detail

TimedTick::TimedTick(InternalMetrics& metrics, Clock clock)
    : metrics_(metrics), clock_(clock != nullptr ? clock : &PreciseNowMs) {}

std::int64_t TimedTick::PreciseNowMs() { return MonotonicMicros() / 1000; }

TimedTick::~TimedTick() { detail::DecrementTickDurationMetric(metrics_, last_duration_); }

void TimedTick::EnableMetrics(InternalMetrics& metrics) { metrics.EnableFor<TimedTick>(); }

std::uint64_t TimedTick::Tick(SessionManagerInterface& session_manager) {
  return Time([&] { session_manager.Tick(); });
}

std::uint64_t TimedTick::Record(std::int64_t start, std::int64_t end) {
  // A clock that stands still or steps back gives 0, so the unsigned value cannot wrap.
  const std::uint64_t duration = end > start ? static_cast<std::uint64_t>(end - start) : 0;
  // After a tick of 5, one of 8 adds 3 and a following one of 2 subtracts 6.
  if (duration > last_duration_) {
    detail::IncrementTickDurationMetric(metrics_, duration - last_duration_);
  } else if (duration < last_duration_) {
    detail::DecrementTickDurationMetric(metrics_, last_duration_ - duration);
  }
  last_duration_ = duration;
  return duration;
}

}  // namespace quendalith::shunt::datagram
