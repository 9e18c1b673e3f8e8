#include "foundations/wake_event.h"

#include <gtest/gtest.h>
#include <poll.h>

namespace quendalith::concurrency {
namespace {

bool Readable(const WakeEvent& wake) {
  pollfd entry{wake.descriptor(), POLLIN, 0};
  return ::poll(&entry, 1, 0) == 1 && (entry.revents & POLLIN) != 0;
}

// A wake-up while nobody waits is only recorded (no system call, the
// descriptor stays quiet); one while the poller waits makes the descriptor
// readable, and EndWait consumes it.
TEST(WakeEvent, SignalsTheDescriptorOnlyWhileThePollerWaits) {
  WakeEvent wake;
  ASSERT_TRUE(wake.valid());
  EXPECT_FALSE(wake.TakeWake());

  wake.Wake();
  EXPECT_FALSE(Readable(wake));
  EXPECT_TRUE(wake.TakeWake());
  EXPECT_FALSE(wake.TakeWake());

  wake.BeginWait();
  wake.Wake();
  EXPECT_TRUE(Readable(wake));
  wake.Wake();  // the second finds the flag cleared: nothing more to signal
  EXPECT_TRUE(wake.EndWait());
  EXPECT_FALSE(Readable(wake));
  EXPECT_FALSE(wake.TakeWake());

  // A wait that nobody ended reports no change.
  wake.BeginWait();
  EXPECT_FALSE(wake.EndWait());
}

}  // namespace
}  // namespace quendalith::concurrency
