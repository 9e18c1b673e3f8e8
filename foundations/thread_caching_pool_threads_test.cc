#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "foundations/thread_caching_pool.h"

namespace quendalith {
namespace {

namespace pool = thread_caching_pool;

// One thread allocates and fills blocks, another checks and frees them, in
// rounds: the freed blocks come back to the allocating thread through the
// shared stock, intact between owners.
TEST(ThreadCachingPoolThreads, BlocksFreedOnAnotherThreadComeBackToTheAllocator) {
  constexpr int kRounds = 20;
  constexpr int kPerRound = 1000;
  constexpr std::size_t kSize = 200;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<void*> handed;
  bool full = false;
  bool stop = false;
  int corrupt = 0;

  std::thread consumer([&] {
    for (;;) {
      std::vector<void*> blocks;
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return full || stop; });
        if (!full) break;
        blocks.swap(handed);
        full = false;
      }
      for (void* b : blocks) {
        const auto* bytes = static_cast<const std::uint8_t*>(b);
        if (bytes[0] != bytes[kSize - 1]) ++corrupt;
        pool::Deallocate(b, kSize);
      }
      changed.notify_all();
    }
  });

  std::set<void*> seen;
  int reused = 0;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<void*> blocks;
    for (int i = 0; i < kPerRound; ++i) {
      void* b = pool::Allocate(kSize);
      std::memset(b, round & 0xff, kSize);
      if (round > 0 && seen.count(b) != 0) ++reused;
      seen.insert(b);
      blocks.push_back(b);
    }
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return !full; });
    handed = std::move(blocks);
    full = true;
    changed.notify_all();
  }
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return !full; });
    stop = true;
  }
  changed.notify_all();
  consumer.join();
  EXPECT_EQ(corrupt, 0);
  // Most of every later round comes from blocks the consumer freed.
  EXPECT_GT(reused, (kRounds - 1) * kPerRound / 2);
  pool::ReleaseThreadCache();
}

// Threads that allocate and free the same sizes at once, and end while the
// others still run.
TEST(ThreadCachingPoolThreads, ConcurrentThreadsKeepBlocksApart) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      std::vector<std::pair<std::uint8_t*, std::size_t>> live;
      for (int i = 0; i < 20000; ++i) {
        const std::size_t size = 16 + static_cast<std::size_t>((i * 37 + t) % 3000);
        auto* b = static_cast<std::uint8_t*>(pool::Allocate(size));
        std::memset(b, t, size);
        live.emplace_back(b, size);
        if (live.size() > 300) {
          for (auto [p, s] : live) {
            for (std::size_t k = 0; k < s; k += 97) ASSERT_EQ(p[k], t);
            pool::Deallocate(p, s);
          }
          live.clear();
        }
      }
      for (auto [p, s] : live) pool::Deallocate(p, s);
    });
  }
  for (auto& t : threads) t.join();
}

// The last root (counted on its thread, made while a connection lived)
// and the last connection end at the same moment on two threads. The
// connection's end gives back what was kept before it, roots alive or
// not; what the root's thread frees just before its root's end (a large
// block to the shared stock: a thread keeps one per class) goes back with
// it, or at the root's end, which must then see the connection gone. Both
// ends start from a spinning barrier.
TEST(ThreadCachingPoolThreads, TheLastRootAndTheLastConnectionEndingTogetherReleaseTheStock) {
  constexpr int kRounds = 200;
  constexpr std::size_t kLarge = pool::kMaxPooledSize;
  // Another class for the root's thread, which must not take the block the
  // other thread left in the stock.
  constexpr std::size_t kRootLarge = pool::kMaxPooledSize - 8 * 1024;
  static_assert(kRootLarge > pool::kLargeBlocksAbove);
  std::atomic<int> start{0};
  std::atomic<int> go{0};
  std::atomic<int> made{0};
  std::atomic<int> done{0};
  std::thread root_thread([&] {
    for (int r = 1; r <= kRounds; ++r) {
      while (start.load() < r) {
      }
      void* first = pool::Allocate(kRootLarge);
      void* second = pool::Allocate(kRootLarge);
      const bool counted = pool::AddRoot();
      made.store(r);
      while (go.load() < r) {
      }
      pool::Deallocate(first, kRootLarge);
      pool::Deallocate(second, kRootLarge);
      pool::RemoveRoot(counted);
      done.store(r);
    }
  });
  int kept = 0;
  for (int r = 1; r <= kRounds; ++r) {
    void* first = pool::Allocate(kLarge);
    void* second = pool::Allocate(kLarge);
    pool::Deallocate(first, kLarge);
    pool::Deallocate(second, kLarge);
    pool::AddUser();
    start.store(r);
    while (made.load() < r) {
    }
    ASSERT_GT(pool::SharedBytes(), 0u);
    go.store(r);  // both ends go
    pool::RemoveUser();
    while (done.load() < r) {
    }
    if (pool::SharedBytes() != 0) ++kept;
    pool::ReleaseSharedStock();
  }
  root_thread.join();
  EXPECT_EQ(kept, 0) << "rounds whose stock no one gave back";
}

}  // namespace
}  // namespace quendalith
