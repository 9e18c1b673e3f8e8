// A host that replaces the global operator new with a heap of its own, as
// game engines do: the pool must not ask glibc about that heap's blocks,
// and what it keeps goes back to that heap when a thread ends and when its
// last user goes (the heap counts its blocks in use). A program of its
// own, since the replacement holds for the whole process.
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include "foundations/thread_caching_pool.h"

namespace {

// The host's heap: each block sits 64 bytes into a malloc block whose
// first bytes hold the host's own bookkeeping, so the bytes in front of a
// block are not a malloc header.
constexpr std::size_t kHostHeader = 64;
std::atomic<int> host_blocks{0};
// Blocks of the host's heap in use, and their bytes (kept in the host's
// bookkeeping, at the start of the block's header).
std::atomic<int> host_live{0};
std::atomic<std::size_t> host_live_bytes{0};

void* HostAllocate(std::size_t size) {
  auto* raw = static_cast<unsigned char*>(std::malloc(size + kHostHeader));
  if (raw == nullptr) throw std::bad_alloc();
  std::memset(raw, 0xee, kHostHeader);
  std::memcpy(raw, &size, sizeof size);
  host_blocks.fetch_add(1, std::memory_order_relaxed);
  host_live.fetch_add(1, std::memory_order_relaxed);
  host_live_bytes.fetch_add(size, std::memory_order_relaxed);
  return raw + kHostHeader;
}

void HostFree(void* block) {
  if (block == nullptr) return;
  unsigned char* raw = static_cast<unsigned char*>(block) - kHostHeader;
  std::size_t size = 0;
  std::memcpy(&size, raw, sizeof size);
  host_live.fetch_sub(1, std::memory_order_relaxed);
  host_live_bytes.fetch_sub(size, std::memory_order_relaxed);
  std::free(raw);
}

}  // namespace

void* operator new(std::size_t size) { return HostAllocate(size); }
void* operator new[](std::size_t size) { return HostAllocate(size); }
void operator delete(void* block) noexcept { HostFree(block); }
void operator delete[](void* block) noexcept { HostFree(block); }
void operator delete(void* block, std::size_t) noexcept { HostFree(block); }
void operator delete[](void* block, std::size_t) noexcept { HostFree(block); }

namespace quendalith {
namespace {

namespace pool = thread_caching_pool;

TEST(ThreadCachingPoolUnderAHostNew, BlocksFreedOnAnotherThreadAreRecycled) {
  const int before = host_blocks.load();
  void* block = pool::Allocate(100);
  EXPECT_GT(host_blocks.load(), before);  // the host's heap made it
  std::memset(block, 0xab, 100);
  // Freed on another thread, which did not hand it out: the pool cannot
  // vouch for it by its own bookkeeping.
  std::thread([block] { pool::Deallocate(block, 100); }).join();
  void* other = pool::Allocate(100);
  std::memset(other, 0xcd, 100);
  pool::Deallocate(other, 100);
  pool::ReleaseThreadCache();
}

// Blocks of `size` another thread allocated, for a thread to free.
std::vector<void*> Blocks(int count, std::size_t size) {
  std::vector<void*> blocks;
  std::thread([&] {
    for (int i = 0; i < count; ++i) blocks.push_back(pool::Allocate(size));
  }).join();
  return blocks;
}

// A thread-specific key's destructor runs after the thread-local objects
// are gone: OpenSSL frees its per-thread state so.
void FreeLateBlocks(void* value) {
  for (void* block : *static_cast<std::vector<void*>*>(value)) pool::Deallocate(block, 100);
}

TEST(ThreadCachingPoolUnderAHostNew, AnEndingThreadReturnsWhatItKept) {
  pthread_key_t key{};
  ASSERT_EQ(pthread_key_create(&key, &FreeLateBlocks), 0);
  const struct {
    const char* name;
    bool from_key_destructor;
  } cases[] = {{"freed while the thread runs", false},
               {"first freed by a key's destructor at the thread's end", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fewer than the thread's own lists hold: nothing reaches the stock.
    std::vector<void*> blocks = Blocks(50, 100);
    const int live = host_live.load();
    std::thread([&] {
      if (c.from_key_destructor) {
        pthread_setspecific(key, &blocks);
      } else {
        for (void* block : blocks) pool::Deallocate(block, 100);
      }
    }).join();
    EXPECT_EQ(host_live.load(), live - 50);
  }
  pthread_key_delete(key);
}

TEST(ThreadCachingPoolUnderAHostNew, TheLastUserReturnsTheSharedStock) {
  pool::AddUser();
  pool::AddUser();
  // Far more than a thread keeps: the stock fills.
  std::vector<void*> blocks = Blocks(20000, 100);
  const int live = host_live.load();
  std::thread([&] {
    for (void* block : blocks) pool::Deallocate(block, 100);
  }).join();
  // While a connection lives the stock keeps a batch's worth, within its
  // bound for connections.
  EXPECT_GT(pool::SharedBytes(), 1024u * 1024);
  EXPECT_LE(pool::SharedBytes(), pool::kLiveSharedBytes);
  pool::RemoveUser();
  EXPECT_GT(pool::SharedBytes(), 0u);  // one user is left
  pool::RemoveUser();
  EXPECT_EQ(pool::SharedBytes(), 0u);
  EXPECT_EQ(host_live.load(), live - 20000);
}

TEST(ThreadCachingPoolUnderAHostNew, ABurstOfLargeBlocksLeavesLittleBehind) {
  // Network buffers of every size above 16 KiB, read on one thread and
  // freed on this one after a burst.
  pool::ReleaseSharedStock();
  std::vector<std::pair<void*, std::size_t>> blocks;
  blocks.reserve(128);
  const std::size_t before = host_live_bytes.load();
  std::thread([&] {
    for (std::size_t size = pool::kLargeBlocksAbove + 4096; size <= pool::kMaxPooledSize;
         size += 4096) {
      for (int i = 0; i < 10; ++i) blocks.emplace_back(pool::Allocate(size), size);
    }
  }).join();
  ASSERT_GT(host_live_bytes.load() - before, std::size_t{3} * 1024 * 1024);
  for (const auto& [block, size] : blocks) pool::Deallocate(block, size);
  const std::size_t kept = host_live_bytes.load() - before;
  EXPECT_GT(kept, 0u);  // still recycled
  EXPECT_LE(kept, pool::kThreadLargeBytes + pool::kSharedLargeBytes);
  // The next burst starts on what was kept.
  const int made = host_blocks.load();
  void* again = pool::Allocate(pool::kLargeBlocksAbove + 4096);
  EXPECT_EQ(host_blocks.load(), made);
  pool::Deallocate(again, pool::kLargeBlocksAbove + 4096);
  EXPECT_EQ(host_live_bytes.load() - before, kept);
  pool::ReleaseThreadCache();
  pool::ReleaseSharedStock();
  EXPECT_EQ(host_live_bytes.load(), before);
}

}  // namespace
}  // namespace quendalith
