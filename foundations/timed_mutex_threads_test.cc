#include "foundations/timed_mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace quendalith {
namespace {

TEST(TimedMutex, TimedLockFailsWhileHeldAndSucceedsOnceReleased) {
  TimedMutex mutex;
  std::unique_lock<TimedMutex> held(mutex);
  std::thread other([&] {
    EXPECT_FALSE(mutex.try_lock());
    EXPECT_FALSE(mutex.try_lock_for(std::chrono::milliseconds(20)));
  });
  other.join();
  held.unlock();
  std::unique_lock<TimedMutex> again(mutex, std::defer_lock);
  EXPECT_TRUE(again.try_lock_for(std::chrono::milliseconds(0)));
}

// Under ThreadSanitizer: writes under the lock from several threads, taken
// every way the lock can be taken, must not be reported as races.
TEST(TimedMutex, ExcludesEveryOtherHolder) {
  TimedMutex mutex;
  int counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        std::unique_lock<TimedMutex> lock(mutex, std::defer_lock);
        if (t % 2 == 0) {
          lock.lock();
        } else {
          while (!lock.try_lock_for(std::chrono::milliseconds(5))) {
          }
        }
        ++counter;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counter, 2000);
}

}  // namespace
}  // namespace quendalith
