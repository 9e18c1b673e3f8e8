#include "foundations/monotonic_micros.h"

#include <time.h>

namespace quendalith {

std::int64_t MonotonicMicros() noexcept {
  timespec ts{};
  // Cannot fail for CLOCK_MONOTONIC.
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

}  // namespace quendalith
