// Watchdog: ends the process with a failure when it is not destroyed within
// its bound. Threads that deadlocked never return, and a hung test would
// only be stopped by the CI's time-out, with nothing said about which case
// hung. A deadlock detector, not a timing check: the bound is far above
// what the guarded case needs.
//
// Test support only; never linked into the library.
#ifndef QUENDALITH_TESTS_SUPPORT_WATCHDOG_H_
#define QUENDALITH_TESTS_SUPPORT_WATCHDOG_H_

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace quendalith::testing {

class Watchdog {
 public:
  explicit Watchdog(std::string name, std::chrono::seconds bound = std::chrono::seconds(60))
      : name_(std::move(name)) {
    thread_ = std::thread([this, bound] {
      std::unique_lock lock(mutex_);
      if (!finished_.wait_for(lock, bound, [this] { return done_; })) {
        std::fprintf(stderr, "FAILED: %s made no progress in %lld s: deadlocked\n", name_.c_str(),
                     static_cast<long long>(bound.count()));
        std::fflush(stderr);
        std::_Exit(1);
      }
    });
  }
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    finished_.notify_all();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  std::string name_;
  std::mutex mutex_;
  std::condition_variable finished_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace quendalith::testing

#endif  // QUENDALITH_TESTS_SUPPORT_WATCHDOG_H_
