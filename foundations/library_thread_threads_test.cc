// A library thread's entry: out of memory leaving the body goes to the
// handler on that thread instead of ending the process.
#include "foundations/library_thread.h"

#include <gtest/gtest.h>

#include <new>
#include <thread>

namespace quendalith {
namespace {

struct Outcome {
  bool body_done = false;
  bool handled = false;
  std::thread::id handler_thread;
};

Outcome RunOnThread(bool throws) {
  Outcome outcome;
  std::thread thread([&] {
    detail::RunLibraryThread(
        0,
        [&] {
          if (throws) throw std::bad_alloc();
          outcome.body_done = true;
        },
        [&]() noexcept {
          outcome.handled = true;
          outcome.handler_thread = std::this_thread::get_id();
        });
  });
  const std::thread::id id = thread.get_id();
  thread.join();
  if (outcome.handled) {
    EXPECT_EQ(outcome.handler_thread, id);
  }
  return outcome;
}

TEST(RunLibraryThread, HandsOutOfMemoryToTheHandlerOnItsThread) {
  const Outcome failed = RunOnThread(true);
  EXPECT_FALSE(failed.body_done);
  EXPECT_TRUE(failed.handled);
  const Outcome done = RunOnThread(false);
  EXPECT_TRUE(done.body_done);
  EXPECT_FALSE(done.handled);
}

}  // namespace
}  // namespace quendalith
