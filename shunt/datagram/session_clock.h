// The clock of the session machinery: the coarse monotonic clock in
// milliseconds, which tests may replace to step time by hand (establishment
// deadlines, hello intervals, cookie buckets).
#ifndef QUENDALITH_SHUNT_DATAGRAM_SESSION_CLOCK_H_
#define QUENDALITH_SHUNT_DATAGRAM_SESSION_CLOCK_H_

#include <cstdint>

namespace quendalith::shunt::datagram::detail {

using SessionClock = std::uint64_t (*)();

// Milliseconds of the coarse monotonic clock, or of the test clock.
std::uint64_t NowMs();

// Replaces the clock for the whole process; null restores the real one.
// Tests only: set it before any session machinery runs.
void SetClockForTesting(SessionClock clock);

}  // namespace quendalith::shunt::datagram::detail

#endif  // QUENDALITH_SHUNT_DATAGRAM_SESSION_CLOCK_H_
