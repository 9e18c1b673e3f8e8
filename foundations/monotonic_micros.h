// Microseconds of the kernel's monotonic clock (CLOCK_MONOTONIC through the
// vDSO, no system call). For deadlines shorter than the coarse clock's
// step: a flush delay of 1 ms must not wait for the next 4 ms tick.
#ifndef QUENDALITH_FOUNDATIONS_MONOTONIC_MICROS_H_
#define QUENDALITH_FOUNDATIONS_MONOTONIC_MICROS_H_

#include <cstdint>

namespace quendalith {

std::int64_t MonotonicMicros() noexcept;

}  // namespace quendalith

#endif  // QUENDALITH_FOUNDATIONS_MONOTONIC_MICROS_H_
