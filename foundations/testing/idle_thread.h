// Test support: a thread that does some work (e.g. makes and frees large
// blocks, which its slab cache keeps), then idles until Finish. The
// constructor returns once the work is done, so the test runs while the
// thread sits idle; Finish wakes it, joins it and returns what its cache
// still kept then.
#ifndef QUENDALITH_FOUNDATIONS_TESTING_IDLE_THREAD_H_
#define QUENDALITH_FOUNDATIONS_TESTING_IDLE_THREAD_H_

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "foundations/slab_cache.h"

namespace quendalith::testing_support {

class IdleThread {
 public:
  explicit IdleThread(std::function<void()> work)
      : work_(std::move(work)), thread_([this] {
          work_();
          std::unique_lock lock(mutex_);
          kept_before_ = slab_cache::LargeBytesKept();
          stage_ = 1;
          changed_.notify_all();
          changed_.wait(lock, [this] { return stage_ == 2; });
          kept_after_ = slab_cache::LargeBytesKept();
        }) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return stage_ == 1; });
  }
  IdleThread(const IdleThread&) = delete;
  IdleThread& operator=(const IdleThread&) = delete;
  ~IdleThread() {
    if (thread_.joinable()) Finish();
  }

  // What the thread's cache kept once its work was done.
  std::size_t kept_before() const { return kept_before_; }

  std::size_t Finish() {
    {
      std::lock_guard lock(mutex_);
      stage_ = 2;
    }
    changed_.notify_all();
    thread_.join();
    return kept_after_;
  }

 private:
  std::function<void()> work_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int stage_ = 0;
  std::size_t kept_before_ = 0;
  std::size_t kept_after_ = 0;
  std::thread thread_;  // last: starts once the members above are made
};

}  // namespace quendalith::testing_support

#endif  // QUENDALITH_FOUNDATIONS_TESTING_IDLE_THREAD_H_
