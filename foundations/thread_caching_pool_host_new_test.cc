// A host that replaces the global operator new with a heap of its own, as
// game engines do: the pool must not ask glibc about that heap's blocks.
// A program of its own, since the replacement holds for the whole process.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

#include "foundations/thread_caching_pool.h"

namespace {

// The host's heap: each block sits 64 bytes into a malloc block whose
// first bytes hold the host's own bookkeeping, so the bytes in front of a
// block are not a malloc header.
constexpr std::size_t kHostHeader = 64;
std::atomic<int> host_blocks{0};

void* HostAllocate(std::size_t size) {
  auto* raw = static_cast<unsigned char*>(std::malloc(size + kHostHeader));
  if (raw == nullptr) throw std::bad_alloc();
  std::memset(raw, 0xee, kHostHeader);
  host_blocks.fetch_add(1, std::memory_order_relaxed);
  return raw + kHostHeader;
}

void HostFree(void* block) {
  if (block != nullptr) std::free(static_cast<unsigned char*>(block) - kHostHeader);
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

}  // namespace
}  // namespace quendalith
