// The library's one clock for deadlines and protocol time stamps: the
// kernel's coarse monotonic clock in whole milliseconds. Cheap to read (no
// system call through the vDSO), steady, and advancing in steps of the
// kernel's tick, so short deadlines expire at that granularity.
#ifndef QUENDALITH_FOUNDATIONS_COARSE_STEADY_CLOCK_H_
#define QUENDALITH_FOUNDATIONS_COARSE_STEADY_CLOCK_H_

#include <chrono>
#include <cstdint>

namespace quendalith {
namespace qsl {

// A standard-shaped steady clock: signed 64-bit milliseconds.
struct coarse_steady_clock {
  using rep = std::int64_t;
  using period = std::milli;
  using duration = std::chrono::duration<rep, period>;
  using time_point = std::chrono::time_point<coarse_steady_clock, duration>;
  static constexpr bool is_steady = true;

  // CLOCK_MONOTONIC_COARSE truncated to the millisecond.
  static time_point now() noexcept;
};

}  // namespace qsl

namespace shunt {

// The same reading as coarse_steady_clock::now(), as a plain count.
std::int64_t GetCurrentTimeMs() noexcept;

}  // namespace shunt
}  // namespace quendalith

#endif  // QUENDALITH_FOUNDATIONS_COARSE_STEADY_CLOCK_H_
