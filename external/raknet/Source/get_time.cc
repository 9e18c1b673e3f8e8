#include "external/raknet/Source/get_time.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace RakNet {
namespace {

std::chrono::steady_clock::time_point ZeroPoint() {
  static const std::chrono::steady_clock::time_point zero = std::chrono::steady_clock::now();
  return zero;
}

std::atomic<TimeUS> test_offset_us{0};

}  // namespace

TimeUS GetTimeUS() {
  const auto zero = ZeroPoint();
  return static_cast<TimeUS>(
             std::chrono::duration_cast<std::chrono::microseconds>(
                 std::chrono::steady_clock::now() - zero)
                 .count()) +
         test_offset_us.load(std::memory_order_relaxed);
}

void SetClockOffsetForTesting(TimeUS offset_us) { test_offset_us.store(offset_us); }

TimeUS ClockOffsetForTesting() { return test_offset_us.load(); }

Time GetTime() { return GetTimeUS() / 1000; }

TimeMS GetTimeMS() { return static_cast<TimeMS>(GetTimeUS() / 1000); }

}  // namespace RakNet

void RakSleep(std::uint32_t ms) {
  if (ms == 0) return;
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}
