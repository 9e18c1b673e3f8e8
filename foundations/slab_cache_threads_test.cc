#include "foundations/slab_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

namespace quendalith {
namespace {

int released_by_idle_thread = 0;

void ReleaseCounted(void* block, std::size_t, void*) {
  ++released_by_idle_thread;  // under the cache's lock
  ::operator delete(block);
}

// A thread that keeps one large block, then stays idle until Finish,
// which returns what it still kept then.
class IdleKeeper {
 public:
  static constexpr std::size_t kSize = slab_cache::kMinLargeBlockSize;

  IdleKeeper()
      : thread_([this] {
          slab_cache::Made(kSize);
          EXPECT_TRUE(slab_cache::Keep(::operator new(kSize), kSize, &ReleaseCounted));
          std::unique_lock lock(mutex_);
          stage_ = 1;
          changed_.notify_all();
          changed_.wait(lock, [this] { return stage_ == 2; });
          kept_after_ = slab_cache::LargeBytesKept();
        }) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return stage_ == 1; });
  }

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
  std::mutex mutex_;
  std::condition_variable changed_;
  int stage_ = 0;
  std::size_t kept_after_ = 1;
  std::thread thread_;  // last: starts once the members above are made
};

// The pool's last user releases what every thread keeps, also a thread
// that stays idle.
TEST(SlabCacheThreads, ReleaseAllLargeReachesAnIdleThread) {
  released_by_idle_thread = 0;
  IdleKeeper idle;
  slab_cache::ReleaseAllLarge();
  EXPECT_EQ(released_by_idle_thread, 1);  // on this thread, the other one idle
  EXPECT_EQ(idle.Finish(), 0u);
  EXPECT_EQ(released_by_idle_thread, 1);
}

// A thread that stopped making roots never looks at its blocks again:
// once they were left idle, another thread's root call releases them.
TEST(SlabCacheThreads, AnotherThreadReleasesTheBlocksOfAnIdleOne) {
  released_by_idle_thread = 0;
  IdleKeeper idle;
  slab_cache::ReleaseIdle();
  EXPECT_EQ(released_by_idle_thread, 0);  // just kept
  std::this_thread::sleep_for(std::chrono::milliseconds(slab_cache::kLargeIdleMillis + 200));
  slab_cache::ReleaseIdle();
  EXPECT_EQ(released_by_idle_thread, 1);
  idle.Finish();
}

void Release(void* block, std::size_t, void*) { ::operator delete(block); }

// A thread keeps and takes its blocks while another releases them: each
// block is either taken back or released, once.
TEST(SlabCacheThreads, ReleaseAllLargeWhileAThreadKeepsAndTakes) {
  constexpr std::size_t kSize = slab_cache::kMinLargeBlockSize;
  std::atomic<bool> stop{false};
  std::thread user([&] {
    while (!stop.load()) {
      void* block = slab_cache::Take(kSize);
      if (block == nullptr) {
        block = ::operator new(kSize);
        slab_cache::Made(kSize);
      }
      static_cast<char*>(block)[kSize - 1] = 1;
      if (!slab_cache::Keep(block, kSize, &Release)) ::operator delete(block);
    }
    slab_cache::ReleaseAll();
  });
  for (int i = 0; i < 2000; ++i) slab_cache::ReleaseAllLarge();
  stop.store(true);
  user.join();
}

}  // namespace
}  // namespace quendalith
