#include "foundations/thread_caching_pool.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "foundations/address_sanitizer.h"
#include "foundations/big_block_reserve.h"
#include "foundations/slab_cache.h"

namespace quendalith {
namespace {

namespace pool = thread_caching_pool;

void ReleaseSlab(void* block, std::size_t /*size*/, void* /*state*/) { ::operator delete(block); }

class ThreadCachingPool : public ::testing::Test {
 protected:
  void SetUp() override { pool::ReleaseThreadCache(); }
  void TearDown() override { pool::ReleaseThreadCache(); }
};

TEST_F(ThreadCachingPool, RoundsSizesUpToTheirClass) {
  const struct {
    std::size_t size, class_size;
  } cases[] = {{0, 16},       {1, 16},       {16, 16},      {17, 32},       {255, 256},
               {256, 256},    {257, 320},    {320, 320},    {321, 384},     {511, 512},
               {513, 640},    {4097, 5120},  {65535, 65536}, {65536, 65536}, {65537, 73728},
               {1u << 20, 1u << 20}};
  for (const auto& c : cases) EXPECT_EQ(pool::ClassSize(c.size), c.class_size) << c.size;
}

TEST_F(ThreadCachingPool, ReusesAFreedBlockForAnySizeOfItsClass) {
  void* block = pool::Allocate(100);
  std::memset(block, 0xab, 100);
  pool::Deallocate(block, 100);
  void* again = pool::Allocate(112);  // same class
  EXPECT_EQ(again, block);
  std::memset(again, 0xcd, 112);
  void* other = pool::Allocate(113);  // next class
  EXPECT_NE(other, block);
  pool::Deallocate(again, 112);
  pool::Deallocate(other, 113);
}

// Many blocks of `size` are handed out (and written to all through), none
// of them `refused` as it was; then all go back. Once the pool gave it to
// the system, its address may come back at once (no quarantine outside the
// sanitizers), but then as a block of the whole size.
void ExpectNeverHandedOut(const void* refused, std::size_t size) {
  std::vector<void*> blocks;
  for (int i = 0; i < 200; ++i) {
    blocks.push_back(pool::Allocate(size));
    if (blocks.back() == refused) {
      EXPECT_GE(malloc_usable_size(blocks.back()), size);
    }
    std::memset(blocks.back(), 0, size);
  }
  for (void* b : blocks) pool::Deallocate(b, size);
}

TEST_F(ThreadCachingPool, NeverReusesABlockSmallerThanTheClassItIsFreedAs) {
  // A host's block, or one handed back with too large a size.
  void* small = ::operator new(40);
  pool::Deallocate(small, 100);
  ExpectNeverHandedOut(small, 100);
}

TEST_F(ThreadCachingPool, ChecksABlockFreedAsAClassItWasNotHandedOutFor) {
  // The block handed out last for a class goes back unchecked; any other,
  // here one of a smaller class freed with a larger size, is still asked
  // about.
  void* small = pool::Allocate(40);
  void* last_of_class = pool::Allocate(100);
  pool::Deallocate(small, 100);
  ExpectNeverHandedOut(small, 100);
  pool::Deallocate(last_of_class, 100);
  EXPECT_EQ(pool::Allocate(100), last_of_class);
  pool::Deallocate(last_of_class, 100);
}

TEST_F(ThreadCachingPool, LargeBlocksBypassThePool) {
  constexpr std::size_t kLarge = pool::kMaxPooledSize + 1;
  // No block of the largest class kept from earlier tests either.
  pool::ReleaseSharedStock();
  const std::size_t shared_before = pool::SharedBytes();
  void* big = pool::Allocate(kLarge);
  std::memset(big, 1, kLarge);
  pool::Deallocate(big, kLarge);
#ifdef QW_ADDRESS_SANITIZER
  // Freed to the system (all of it poisoned), not kept with its link words
  // open.
  EXPECT_TRUE(__asan_address_is_poisoned(big));
#endif
  // Kept, it would be the next block of the largest class. Freed, the
  // system may hand it out again at once (no quarantine outside the
  // sanitizers): a block of its size taken from malloc holds it meanwhile
  // (kept in a volatile, so the pair of calls is not optimised away).
  void* volatile held = std::malloc(kLarge);
  void* largest = pool::Allocate(pool::kMaxPooledSize);
  EXPECT_NE(largest, big);
  pool::Deallocate(largest, pool::kMaxPooledSize);
  std::free(held);
  void* again = pool::Allocate(kLarge);
  std::memset(again, 2, kLarge);
  pool::Deallocate(again, kLarge);
  EXPECT_EQ(pool::SharedBytes(), shared_before);
  pool::Deallocate(nullptr, 10);  // ignored: the class's next block is a real one
  void* small = pool::Allocate(10);
  ASSERT_NE(small, nullptr);
  std::memset(small, 3, 10);
  pool::Deallocate(small, 10);
}

TEST_F(ThreadCachingPool, SharedStockStaysBounded) {
  // Far more blocks than a thread and the shared stock keep: the rest goes
  // back to the system.
  const std::size_t before = pool::SharedBytes();
  std::vector<void*> blocks;
  for (int i = 0; i < 40000; ++i) blocks.push_back(pool::Allocate(256));  // 10 MB
  for (void* b : blocks) pool::Deallocate(b, 256);
  EXPECT_LE(pool::SharedBytes() - before, 2u * 1024 * 1024);
  EXPECT_GT(pool::SharedBytes(), before);
}

// The last root's end gives the shared stock back, as the last
// connection's does, but leaves the thread's lists to its next root (a
// schema-only program crosses zero at every root it makes alone); also
// for roots made while a connection lived (counted per thread) that end
// after it went.
TEST_F(ThreadCachingPool, TheLastRootReleasesTheSharedStockNotTheThreadsLists) {
  for (const bool connection : {false, true}) {
    SCOPED_TRACE(connection);
    std::vector<void*> blocks;
    for (int i = 0; i < 4000; ++i) blocks.push_back(pool::Allocate(256));
    if (connection) pool::AddUser();
    const bool first = pool::AddRoot();
    const bool second = pool::AddRoot();
    EXPECT_EQ(first, connection);
    if (connection) pool::RemoveUser();
    for (void* b : blocks) pool::Deallocate(b, 256);
    ASSERT_GT(pool::SharedBytes(), 0u);
    void* mine = pool::Allocate(256);
    pool::Deallocate(mine, 256);
    pool::RemoveRoot(first);
    EXPECT_GT(pool::SharedBytes(), 0u);  // one root left
    pool::RemoveRoot(second);
    EXPECT_EQ(pool::SharedBytes(), 0u);
    void* again = pool::Allocate(256);
    EXPECT_EQ(again, mine);
    pool::Deallocate(again, 256);
  }
}

// While a connection lives, what its threads free is kept for their next
// batch: blocks above the pool's sizes come back for the next of their
// class, and the shared stock holds far more than its base bound. Both go
// back when the last connection ends, or once left unused for a second
// (at the next ReleaseIdle), and with no connection nothing big is kept.
TEST_F(ThreadCachingPool, AConnectionKeepsWhatItsThreadsFreeUntilIdleOrItsEnd) {
  constexpr std::size_t kBig = 300 * 1024;
  pool::ReleaseSharedStock();
  for (const bool idle : {false, true}) {
    SCOPED_TRACE(idle);
    pool::AddUser();
    void* big = pool::Allocate(kBig);
    std::memset(big, 1, kBig);
    pool::Deallocate(big, kBig);
    void* again = pool::Allocate(kBig + 1000);  // same class
    EXPECT_EQ(again, big);
    std::memset(again, 2, kBig + 1000);
    pool::Deallocate(again, kBig + 1000);
    // 8 MB of small blocks freed at once (a batch of received messages).
    std::vector<void*> blocks;
    for (int i = 0; i < 32000; ++i) blocks.push_back(pool::Allocate(256));
    for (void* b : blocks) pool::Deallocate(b, 256);
    EXPECT_GT(pool::SharedBytes(), 4u * 1024 * 1024);
    EXPECT_LE(pool::SharedBytes(), pool::kLiveSharedBytes);
    if (idle) {
      pool::ReleaseIdle();  // just used: kept
      EXPECT_GT(pool::SharedBytes(), 0u);
      std::this_thread::sleep_for(std::chrono::milliseconds(pool::kIdleMillis + 100));
      pool::ReleaseIdle();
      EXPECT_EQ(pool::SharedBytes(), 0u);
      EXPECT_EQ(big_block_reserve::KeptBlocks(), 0);
    }
    pool::RemoveUser();
    EXPECT_EQ(pool::SharedBytes(), 0u);
    EXPECT_EQ(big_block_reserve::KeptBlocks(), 0);
  }
  // No connection: a big block goes back at once.
  void* big = pool::Allocate(kBig);
  pool::Deallocate(big, kBig);
  EXPECT_EQ(big_block_reserve::KeptBlocks(), 0);
}

// The last connection's end gives back all that is kept for reuse even
// while a root made before it lives (a host may hold one and make no
// further call): the shared stock, the reserve of big blocks, and the
// large slabs of every thread, here of one that made and freed a root's
// slab and lives on.
TEST_F(ThreadCachingPool, TheLastConnectionReleasesWhatIsKeptWhileARootLives) {
  constexpr std::size_t kBig = 300 * 1024;
  const bool counted = pool::AddRoot();  // made before connecting
  pool::AddUser();
  std::mutex mutex;
  std::condition_variable changed;
  int step = 0;
  std::thread other([&] {
    const std::size_t slab = slab_cache::kMinLargeBlockSize;
    void* block = ::operator new(slab);
    slab_cache::Made(slab);
    EXPECT_TRUE(slab_cache::Keep(block, slab, &ReleaseSlab));
    std::unique_lock lock(mutex);
    step = 1;
    changed.notify_all();
    changed.wait(lock, [&] { return step == 2; });
  });
  for (int i = 0; i < 4; ++i) {
    void* big = pool::Allocate(kBig + static_cast<std::size_t>(i) * 100000);
    std::memset(big, 1, 1000);
    pool::Deallocate(big, kBig + static_cast<std::size_t>(i) * 100000);
  }
  std::vector<void*> blocks;
  for (int i = 0; i < 8000; ++i) blocks.push_back(pool::Allocate(256));
  for (void* b : blocks) pool::Deallocate(b, 256);
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return step == 1; });
  }
  EXPECT_GT(pool::SharedBytes(), 0u);
  EXPECT_GT(big_block_reserve::KeptBlocks(), 0);
  EXPECT_TRUE(slab_cache::AnyLargeKept());
  pool::RemoveUser();
  EXPECT_EQ(pool::SharedBytes(), 0u);
  EXPECT_EQ(big_block_reserve::KeptBlocks(), 0);
  EXPECT_FALSE(slab_cache::AnyLargeKept());
  {
    std::lock_guard lock(mutex);
    step = 2;
  }
  changed.notify_all();
  other.join();
  pool::RemoveRoot(counted);
}

#ifdef QW_ADDRESS_SANITIZER
TEST_F(ThreadCachingPool, KeptBlocksAndTailsArePoisoned) {
  char* block = static_cast<char*>(pool::Allocate(100));  // class 112
  EXPECT_FALSE(__asan_address_is_poisoned(block + 99));
  EXPECT_TRUE(__asan_address_is_poisoned(block + 104));
  pool::Deallocate(block, 100);
  EXPECT_TRUE(__asan_address_is_poisoned(block + 50));
  char* again = static_cast<char*>(pool::Allocate(112));
  ASSERT_EQ(again, block);
  EXPECT_FALSE(__asan_address_is_poisoned(again + 111));
  pool::Deallocate(again, 112);
}

// Blocks above the pool's sizes are made up to an eighth longer than
// asked: the tail past the size asked stays poisoned, whether the block
// is fresh or one the reserve kept (while a connection lives).
TEST_F(ThreadCachingPool, TailsOfBigBlocksArePoisoned) {
  for (const std::size_t size : {std::size_t{66561}, std::size_t{200001}}) {
    SCOPED_TRACE(size);
    ASSERT_GE(pool::ClassSize(size), size + 101);
    pool::AddUser();
    for (int round = 0; round < 2; ++round) {  // fresh, then kept
      char* block = static_cast<char*>(pool::Allocate(size));
      EXPECT_FALSE(__asan_address_is_poisoned(block + size - 1));
      EXPECT_TRUE(__asan_address_is_poisoned(block + size));
      EXPECT_TRUE(__asan_address_is_poisoned(block + size + 100));
      pool::Deallocate(block, size);
    }
    EXPECT_EQ(big_block_reserve::KeptBlocks(), 1);
    pool::RemoveUser();
  }
}
#endif

}  // namespace
}  // namespace quendalith
