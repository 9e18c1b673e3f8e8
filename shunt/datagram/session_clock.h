// The clock of the session machinery: the coarse monotonic clock in
// milliseconds (establishment deadlines, hello intervals, cookie buckets).
// Defined alone in session_clock.cc so that the module's test programs can
// link their own definition in its place (testing/manual_clock.cc, a clock
// stepped by hand); the library reads the real clock with no switch.
#ifndef QUENDALITH_SHUNT_DATAGRAM_SESSION_CLOCK_H_
#define QUENDALITH_SHUNT_DATAGRAM_SESSION_CLOCK_H_

#include <cstdint>

namespace quendalith::shunt::datagram::detail {

// Milliseconds of the coarse monotonic clock.
std::uint64_t NowMs();

}  // namespace quendalith::shunt::datagram::detail

#endif  // QUENDALITH_SHUNT_DATAGRAM_SESSION_CLOCK_H_
