// The steady clock in milliseconds: the time base of command deadlines and
// clean-up times and of the metric report period. Never the system clock:
// a wall-clock step must not expire or revive commands.
#ifndef QUENDALITH_PIPELINE_CLOCK_H_
#define QUENDALITH_PIPELINE_CLOCK_H_

#include <chrono>
#include <cstdint>

namespace quendalith::clock {

inline std::int64_t Now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace quendalith::clock

#endif  // QUENDALITH_PIPELINE_CLOCK_H_
