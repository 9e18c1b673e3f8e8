// The shared state of a one-shot thread and the process allocator. Kept in
// a program of its own: installing a counting allocator replaces the process
// record, which must not happen while detached threads of other tests may
// still be returning their states through it (with --gtest_repeat or
// --gtest_shuffle they would).
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "foundations/async_thread.h"
#include "foundations/testing/counting_allocator.h"
#include "foundations/testing/wait_until.h"

namespace quendalith::qsl {
namespace {

using testing_support::CountingAllocator;
using testing_support::WaitUntil;

// The caller gives up on the result; the thread still finishes and the
// shared state is returned to the library allocator.
TEST(AsyncThread, AbandonedFutureStillFreesItsState) {
  CountingAllocator counting;
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  {
    auto f = async_thread([release, finished] {
      while (!release->load()) std::this_thread::yield();
      finished->store(true);
      return std::string(100, 'x');  // a result too large for any inline room
    });
    EXPECT_GT(counting.outstanding_bytes(), 0);
  }
  release->store(true);
  // Seeing every byte back orders the thread's last use of the allocator
  // before the counting allocator is removed.
  EXPECT_TRUE(WaitUntil([&] { return finished->load() && counting.outstanding_bytes() == 0; }));
}

}  // namespace
}  // namespace quendalith::qsl
