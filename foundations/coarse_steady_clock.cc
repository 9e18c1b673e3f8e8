#include "foundations/coarse_steady_clock.h"

#include <time.h>

namespace quendalith {
namespace {

std::int64_t CoarseMonotonicMs() noexcept {
  timespec ts{};
  // Cannot fail for a clock id the kernel has supported since 2.6.32.
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

namespace qsl {

coarse_steady_clock::time_point coarse_steady_clock::now() noexcept {
  return time_point(duration(CoarseMonotonicMs()));
}

}  // namespace qsl

namespace shunt {

std::int64_t GetCurrentTimeMs() noexcept { return CoarseMonotonicMs(); }

}  // namespace shunt
}  // namespace quendalith
