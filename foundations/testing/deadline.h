// Test support: a bound on a step that can fail only by blocking forever (a
// destructor waiting for a thread, a join). Without it a broken test hangs
// until ctest's time-out and says nothing of what it waited for. Past the
// bound the test fails naming the step, and the process ends: the stuck
// thread can be neither joined nor left behind safely.
//
//   {
//     Deadline deadline("destroying the connection releases the stack thread");
//     connection.reset();
//   }
#ifndef QUENDALITH_FOUNDATIONS_TESTING_DEADLINE_H_
#define QUENDALITH_FOUNDATIONS_TESTING_DEADLINE_H_

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "foundations/testing/wait_until.h"

namespace quendalith::testing_support {

class Deadline {
 public:
  explicit Deadline(std::string step,
                    std::chrono::steady_clock::duration bound = kWaitUntilBound)
      : step_(std::move(step)), watchdog_([this, bound] { Watch(bound); }) {}

  // The step finished in time.
  ~Deadline() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    finished_.notify_one();
    watchdog_.join();
  }

  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

 private:
  void Watch(std::chrono::steady_clock::duration bound) {
    std::unique_lock lock(mutex_);
    if (finished_.wait_for(lock, bound, [this] { return done_; })) return;
    ADD_FAILURE() << "did not happen within "
                  << std::chrono::duration_cast<std::chrono::seconds>(bound).count()
                  << " s: " << step_;
    std::fflush(stdout);
    std::abort();
  }

  const std::string step_;
  std::mutex mutex_;
  std::condition_variable finished_;
  bool done_ = false;
  std::thread watchdog_;  // last: starts once the rest is built
};

}  // namespace quendalith::testing_support

#endif  // QUENDALITH_FOUNDATIONS_TESTING_DEADLINE_H_
