// The library clock, alone in its file: the module's test programs link
// testing/clock_offset.cc in its place, so the library reads the clock
// with nothing added for tests.
#include <chrono>

#include "external/raknet/Source/get_time.h"

namespace RakNet {

TimeUS GetTimeUS() {
  static const std::chrono::steady_clock::time_point zero = std::chrono::steady_clock::now();
  return static_cast<TimeUS>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - zero)
          .count());
}

}  // namespace RakNet
