#include "shunt/datagram/session_clock.h"

#include <atomic>

#include "foundations/coarse_steady_clock.h"

namespace quendalith::shunt::datagram::detail {
namespace {

std::atomic<SessionClock> test_clock{nullptr};

}  // namespace

std::uint64_t NowMs() {
  const SessionClock clock = test_clock.load(std::memory_order_relaxed);
  if (clock != nullptr) return clock();
  const std::int64_t now = shunt::GetCurrentTimeMs();
  return now > 0 ? static_cast<std::uint64_t>(now) : 0;
}

void SetClockForTesting(SessionClock clock) { test_clock.store(clock, std::memory_order_relaxed); }

}  // namespace quendalith::shunt::datagram::detail
