#include "foundations/slab_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <new>
#include <thread>

#include "foundations/testing/idle_thread.h"

namespace quendalith {
namespace {

int released_by_idle_thread = 0;

void ReleaseCounted(void* block, std::size_t, void*) {
  ++released_by_idle_thread;  // under the cache's lock
  ::operator delete(block);
}

constexpr std::size_t kSize = slab_cache::kMinLargeBlockSize;

void Release(void* block, std::size_t, void*) { ::operator delete(block); }

// A thread that keeps one large block, then stays idle until Finish,
// which returns what it still kept then.
testing_support::IdleThread IdleKeeper() {
  return testing_support::IdleThread([] {
    slab_cache::Made(kSize);
    EXPECT_TRUE(slab_cache::Keep(::operator new(kSize), kSize, &ReleaseCounted));
  });
}

// The pool's last user releases what every thread keeps, also a thread
// that stays idle.
TEST(SlabCacheThreads, ReleaseAllLargeReachesAnIdleThread) {
  released_by_idle_thread = 0;
  testing_support::IdleThread idle = IdleKeeper();
  slab_cache::ReleaseAllLarge();
  EXPECT_EQ(released_by_idle_thread, 1);  // on this thread, the other one idle
  EXPECT_EQ(idle.Finish(), 0u);
  EXPECT_EQ(released_by_idle_thread, 1);
}

// After the last root, the thread that destroyed it keeps its newest
// blocks up to the bytes asked for its next root; every other thread,
// idle or not, keeps none.
TEST(SlabCacheThreads, ReleaseAllLargeKeepsAFewOfTheCallingThreadsNewest) {
  released_by_idle_thread = 0;
  testing_support::IdleThread idle = IdleKeeper();
  void* blocks[3];
  for (void*& block : blocks) {
    block = ::operator new(kSize);
    slab_cache::Made(kSize);
  }
  for (void* block : blocks) ASSERT_TRUE(slab_cache::Keep(block, kSize, &Release));
  slab_cache::ReleaseAllLarge(2 * kSize + kSize / 2);
  EXPECT_EQ(released_by_idle_thread, 1);
  EXPECT_EQ(idle.Finish(), 0u);
  EXPECT_EQ(slab_cache::LargeBytesKept(), 2 * kSize);
  EXPECT_EQ(slab_cache::Take(kSize), blocks[2]);
  EXPECT_EQ(slab_cache::Take(kSize), blocks[1]);
  EXPECT_EQ(slab_cache::Take(kSize), nullptr);  // the oldest went
  ::operator delete(blocks[1]);
  ::operator delete(blocks[2]);
}

// A thread that stopped making roots never looks at its blocks again:
// once they were left idle, another thread's root call releases them.
TEST(SlabCacheThreads, AnotherThreadReleasesTheBlocksOfAnIdleOne) {
  released_by_idle_thread = 0;
  testing_support::IdleThread idle = IdleKeeper();
  slab_cache::ReleaseIdle();
  EXPECT_EQ(released_by_idle_thread, 0);  // just kept
  std::this_thread::sleep_for(std::chrono::milliseconds(slab_cache::kLargeIdleMillis + 200));
  slab_cache::ReleaseIdle();
  EXPECT_EQ(released_by_idle_thread, 1);
  idle.Finish();
}

// A thread keeps and takes its blocks while another releases them: each
// block is either taken back or released, once.
TEST(SlabCacheThreads, ReleaseAllLargeWhileAThreadKeepsAndTakes) {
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
