/*
 * Turns the coarse clock's signed milliseconds into an unsigned count, taking negative readings as
 * 0.
 */
#include "shunt/datagram/session_clock.h"

#include "foundations/coarse_steady_clock.h"

namespace quendalith::shunt::datagram::detail {

std::uint64_t NowMs() {
  const std::int64_t now = shunt::GetCurrentTimeMs();
  return now > 0 ? static_cast<std::uint64_t>(now) : 0;
}

}  // namespace quendalith::shunt::datagram::detail
