/*
 * Derives the millisecond clocks from GetTimeUS by truncating division, and suspends the calling
 * thread for a given time.
 */
#include "external/raknet/Source/get_time.h"

#include <chrono>
#include <thread>

namespace RakNet {

Time GetTime() { return GetTimeUS() / 1000; }

TimeMS GetTimeMS() { return static_cast<TimeMS>(GetTimeUS() / 1000); }

}  // namespace RakNet

void RakSleep(std::uint32_t ms) {
  if (ms == 0) return;
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}
