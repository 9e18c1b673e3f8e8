// Test support: a process-wide offset on the library clock, so a test can
// put the clock just before the 32-bit millisecond wrap, or step it,
// without waiting. Works in the programs built with testing/clock_offset.cc,
// which replaces the library's GetTimeUS at link time (every test program
// of this module). Only forward offsets keep the clock monotonic.
#ifndef QUENDALITH_RAKNET_TESTING_CLOCK_OFFSET_H_
#define QUENDALITH_RAKNET_TESTING_CLOCK_OFFSET_H_

#include "external/raknet/Source/get_time.h"

namespace RakNet {

// Every later reading is `offset_us` further on.
void SetClockOffsetForTesting(TimeUS offset_us);
TimeUS ClockOffsetForTesting();

}  // namespace RakNet

#endif  // QUENDALITH_RAKNET_TESTING_CLOCK_OFFSET_H_
