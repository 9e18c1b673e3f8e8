#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <thread>

#include "foundations/wake_event.h"

namespace quendalith::concurrency {
namespace {

// The poller's loop as a shard runs it: every change a waker publishes
// before Wake is seen, either by the poller's look after BeginWait or
// because the poll returns. A missed wake-up would leave the poller in a
// wait that only the hang guard ends.
TEST(WakeEventThreads, NoChangeIsMissedByAWaitingPoller) {
  WakeEvent wake;
  ASSERT_TRUE(wake.valid());
  constexpr int kChanges = 20000;
  std::atomic<int> published{0};
  std::thread waker([&] {
    for (int i = 1; i <= kChanges; ++i) {
      published.store(i);
      wake.Wake();
      if (i % 64 == 0) std::this_thread::yield();
    }
  });
  int seen = 0;
  int hung = 0;
  while (seen < kChanges && hung == 0) {
    wake.BeginWait();
    (void)wake.TakeWake();
    if (published.load() != seen) {
      seen = published.load();
      (void)wake.EndWait();
      continue;
    }
    pollfd entry{wake.descriptor(), POLLIN, 0};
    // 10 s: a hang guard, not a timing assertion.
    if (::poll(&entry, 1, 10000) == 0) hung = 1;
    (void)wake.EndWait();
    seen = published.load();
  }
  waker.join();
  EXPECT_EQ(hung, 0);
  EXPECT_EQ(seen, kChanges);
}

}  // namespace
}  // namespace quendalith::concurrency
