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
#include <vector>

#include "foundations/thread_caching_pool.h"

namespace {

// The host's heap: each block sits 64 bytes into a malloc block whose
// first bytes hold the host's own bookkeeping, so the bytes in front of a
// block are not a malloc header.
constexpr std::size_t kHostHeader = 64;
std::atomic<int> host_blocks{0};
// Blocks of the host's heap in use.
std::atomic<int> host_live{0};

void* HostAllocate(std::size_t size) {
  auto* raw = static_cast<unsigned char*>(std::malloc(size + kHostHeader));
  if (raw == nullptr) throw std::bad_alloc();
  std::memset(raw, 0xee, kHostHeader);
  host_blocks.fetch_add(1, std::memory_order_relaxed);
  host_live.fetch_add(1, std::memory_order_relaxed);
  return raw + kHostHeader;
}

void HostFree(void* block) {
  if (block == nullptr) return;
  host_live.fetch_sub(1, std::memory_order_relaxed);
  std::free(static_cast<unsigned char*>(block) - kHostHeader);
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
  EXPECT_GT(pool::SharedBytes(), 0u);
  EXPECT_LE(pool::SharedBytes(), 1024u * 1024);
  pool::RemoveUser();
  EXPECT_GT(pool::SharedBytes(), 0u);  // one user is left
  pool::RemoveUser();
  EXPECT_EQ(pool::SharedBytes(), 0u);
  EXPECT_EQ(host_live.load(), live - 20000);
}

}  // namespace
}  // namespace quendalith
