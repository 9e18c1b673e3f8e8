// The library clock of this module's test programs, linked in place of
// get_time_us.cc: the real clock plus the offset a test sets.
#include "external/raknet/Source/testing/clock_offset.h"

#include <atomic>
#include <chrono>

namespace RakNet {
namespace {

std::atomic<TimeUS> offset_us{0};

}  // namespace

TimeUS GetTimeUS() {
  static const std::chrono::steady_clock::time_point zero = std::chrono::steady_clock::now();
  return static_cast<TimeUS>(std::chrono::duration_cast<std::chrono::microseconds>(
                                 std::chrono::steady_clock::now() - zero)
                                 .count()) +
         offset_us.load(std::memory_order_relaxed);
}

void SetClockOffsetForTesting(TimeUS offset) { offset_us.store(offset); }

TimeUS ClockOffsetForTesting() { return offset_us.load(); }

}  // namespace RakNet
