// The session clock of this module's test programs, linked in place of
// the library's (session_clock.cc): the manual clock while a ManualClock
// lives, the real one otherwise.
#include "shunt/datagram/testing/manual_clock.h"

#include "foundations/coarse_steady_clock.h"
#include "shunt/datagram/session_clock.h"

namespace quendalith::shunt::datagram::detail {

std::uint64_t NowMs() {
  if (testing::ManualClock::active()) return testing::ManualClock::Now();
  const std::int64_t now = shunt::GetCurrentTimeMs();
  return now > 0 ? static_cast<std::uint64_t>(now) : 0;
}

}  // namespace quendalith::shunt::datagram::detail
