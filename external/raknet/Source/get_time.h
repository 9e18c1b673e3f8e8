// The library clock. It counts from the first reading in the process and
// follows the monotonic clock, so a step of the system's real-time clock
// neither kills nor stalls connections.
#ifndef QUENDALITH_RAKNET_GET_TIME_H_
#define QUENDALITH_RAKNET_GET_TIME_H_

#include <cstdint>

namespace RakNet {

using Time = std::uint64_t;    // milliseconds
using TimeMS = std::uint32_t;  // milliseconds, wraps after 49.7 days
using TimeUS = std::uint64_t;  // microseconds

// Microseconds since the first reading of the clock in the process. The
// zero point is set once, thread-safely. Alone in get_time_us.cc, so that
// test programs can link a clock of their own in its place
// (testing/clock_offset.cc).
TimeUS GetTimeUS();
// GetTimeUS / 1000.
Time GetTime();
// GetTimeUS / 1000, cut to 32 bits: compare such values only with
// TimeMSElapsed, never with < or >.
TimeMS GetTimeMS();

// Milliseconds from `earlier` to `later` modulo 2^32, as a signed value:
// negative when `later` is in fact before `earlier`. Correct across the
// 32-bit wrap for spans below 2^31 ms.
inline std::int32_t TimeMSElapsed(TimeMS later, TimeMS earlier) {
  return static_cast<std::int32_t>(later - earlier);
}

}  // namespace RakNet

// Blocks the calling thread for `ms` milliseconds of the monotonic clock;
// 0 returns at once.
void RakSleep(std::uint32_t ms);

#endif  // QUENDALITH_RAKNET_GET_TIME_H_
