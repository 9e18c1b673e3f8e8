#include "foundations/slab_cache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include "foundations/allocator.h"
#include "foundations/mapped_blocks.h"
#include "foundations/testing/counting_allocator.h"
#include "foundations/thread_caching_pool.h"

#include "foundations/address_sanitizer.h"

namespace quendalith {
namespace {

thread_local int released = 0;
int released_by_ended_thread = 0;

void Release(void* block, std::size_t, void*) {
  ++released;
  ::operator delete(block);
}

void ReleaseCountedAtThreadEnd(void* block, std::size_t, void*) {
  ++released_by_ended_thread;  // only one thread uses this release
  ::operator delete(block);
}

class SlabCache : public ::testing::Test {
 protected:
  void SetUp() override {
    slab_cache::ReleaseAll();
    released = 0;
  }
  void TearDown() override { slab_cache::ReleaseAll(); }
};

TEST_F(SlabCache, GivesAKeptBlockBackForItsExactSizeOnce) {
  void* block = ::operator new(2048);
  ASSERT_TRUE(slab_cache::Keep(block, 2048, &Release));
#ifdef QW_ADDRESS_SANITIZER
  EXPECT_TRUE(__asan_address_is_poisoned(static_cast<char*>(block) + 100));
#endif
  EXPECT_EQ(slab_cache::Take(1024), nullptr);
  EXPECT_EQ(slab_cache::Take(4096), nullptr);
  EXPECT_EQ(slab_cache::Take(2048), block);
#ifdef QW_ADDRESS_SANITIZER
  EXPECT_FALSE(__asan_address_is_poisoned(static_cast<char*>(block) + 100));
#endif
  EXPECT_EQ(slab_cache::Take(2048), nullptr);
  ::operator delete(block);
  EXPECT_EQ(released, 0);
}

TEST_F(SlabCache, RefusesLargeBlocksAndPushesOutTheOldestWhenFull) {
  void* large = ::operator new(slab_cache::kMaxBlockSize + 1);
  EXPECT_FALSE(slab_cache::Keep(large, slab_cache::kMaxBlockSize + 1, &Release));
  ::operator delete(large);

  // One block more than the byte bound holds: the first goes.
  constexpr std::size_t kBig = slab_cache::kMaxBlockSize;
  constexpr int kBigBlocks = static_cast<int>(slab_cache::kMaxThreadBytes / kBig) + 1;
  std::vector<void*> big;
  for (int i = 0; i < kBigBlocks; ++i) {
    big.push_back(::operator new(kBig));
    ASSERT_TRUE(slab_cache::Keep(big.back(), kBig, &Release));
  }
  EXPECT_EQ(released, 1);
  for (int i = kBigBlocks - 1; i >= 1; --i) {
    void* taken = slab_cache::Take(kBig);
    EXPECT_EQ(taken, big[static_cast<std::size_t>(i)]);  // the newest first
    ::operator delete(taken);
  }
  EXPECT_EQ(slab_cache::Take(kBig), nullptr);

  // More small blocks than there are entries: the oldest go, the newest stay.
  std::vector<void*> small;
  for (int i = 0; i < 40; ++i) {
    small.push_back(::operator new(64 + static_cast<std::size_t>(i)));
    ASSERT_TRUE(slab_cache::Keep(small.back(), 64 + static_cast<std::size_t>(i), &Release));
  }
  const int pushed_out = released - 1;
  EXPECT_GT(pushed_out, 0);
  EXPECT_EQ(slab_cache::Take(64), nullptr);
  EXPECT_EQ(slab_cache::Take(64 + 39), small.back());
  ::operator delete(small.back());
  slab_cache::ReleaseAll();
  EXPECT_EQ(released, 1 + 39);  // every other small block, pushed out or released now
}

TEST_F(SlabCache, ReleasesWhatAThreadKeptWhenTheThreadEnds) {
  released_by_ended_thread = 0;
  std::thread([] {
    for (std::size_t size : {1024u, 2048u, 4096u}) {
      ASSERT_TRUE(slab_cache::Keep(::operator new(size), size, &ReleaseCountedAtThreadEnd));
    }
  }).join();
  EXPECT_EQ(released_by_ended_thread, 3);
}

// Through the allocator: only blocks of the default record are recycled,
// and only above the pool's sizes (the pool recycles the smaller ones per
// thread already).
TEST_F(SlabCache, RootSlabsOfTheDefaultAllocatorAreReusedAHostAllocatorSeesEveryCall) {
  constexpr std::size_t kSlab = 2 * thread_caching_pool::kMaxPooledSize;
  static_assert(kSlab <= slab_cache::kMaxBlockSize);
  void* first = Allocator::AllocateStateful(kSlab, nullptr);
  Allocator::DeallocateStateful(first, kSlab, nullptr);
  void* again = Allocator::AllocateStateful(kSlab, nullptr);
  EXPECT_EQ(again, first);
  Allocator::DeallocateStateful(again, kSlab, nullptr);  // kept again

  testing_support::CountingAllocator counting;
  void* hosted = Allocator::AllocateStateful(kSlab, nullptr);
  EXPECT_EQ(counting.allocations(), 1);  // the kept default block is not handed out
  EXPECT_NE(hosted, first);
  Allocator::DeallocateStateful(hosted, kSlab, nullptr);
  EXPECT_EQ(counting.deallocations(), 1);
  EXPECT_EQ(counting.outstanding_bytes(), 0);
}

TEST_F(SlabCache, SlabsOfThePoolsSizesGoToThePoolNotTheCache) {
  for (std::size_t size :
       {std::size_t{512}, std::size_t{2048}, thread_caching_pool::kMaxPooledSize}) {
    void* slab = Allocator::AllocateStateful(size, nullptr);
    Allocator::DeallocateStateful(slab, size, nullptr);
    EXPECT_EQ(slab_cache::Take(size), nullptr) << size;
  }
}


// The slabs of a long reply's root: kept for the thread's next roots
// rather than handed back to glibc, which would map them afresh.
TEST_F(SlabCache, KeepsLargeSlabsForTheThreadsNextRoots) {
  for (std::size_t size : {slab_cache::kMinLargeBlockSize, std::size_t{16} << 20}) {
    void* block = ::operator new(size);
    slab_cache::Made(size);
    ASSERT_TRUE(slab_cache::Keep(block, size, &Release)) << size;
#ifdef QW_ADDRESS_SANITIZER
    EXPECT_TRUE(__asan_address_is_poisoned(static_cast<char*>(block) + size / 2));
#endif
    EXPECT_EQ(slab_cache::Take(size + 4096), nullptr);
    EXPECT_EQ(slab_cache::Take(size), block);
    EXPECT_EQ(slab_cache::Take(size), nullptr);
    ::operator delete(block);
  }
  EXPECT_EQ(released, 0);
}

// The last connection's end gives back what its thread kept, as it does
// the pool's stock: a thread that read a long reply and then only waits
// holds nothing afterwards.
TEST_F(SlabCache, TheLastPoolUserReleasesTheThreadsLargeSlabs) {
  {
    thread_caching_pool::User user;
    void* block = ::operator new(slab_cache::kMinLargeBlockSize);
    slab_cache::Made(slab_cache::kMinLargeBlockSize);
    ASSERT_TRUE(slab_cache::Keep(block, slab_cache::kMinLargeBlockSize, &Release));
    EXPECT_EQ(released, 0);
  }
  EXPECT_EQ(released, 1);
  EXPECT_EQ(slab_cache::Take(slab_cache::kMinLargeBlockSize), nullptr);
}

TEST_F(SlabCache, BoundsTheLargeSlabsOfAThreadByCountAndBytes) {
  // More blocks than there are entries: the oldest goes.
  constexpr std::size_t kSize = slab_cache::kMinLargeBlockSize;
  std::vector<void*> blocks;
  for (int i = 0; i < 65; ++i) {
    blocks.push_back(::operator new(kSize));
    slab_cache::Made(kSize);
  }
  for (void* block : blocks) ASSERT_TRUE(slab_cache::Keep(block, kSize, &Release));
  EXPECT_EQ(released, 1);
  EXPECT_EQ(slab_cache::Take(kSize), blocks.back());  // the newest first
  ::operator delete(blocks.back());
  slab_cache::ReleaseAll();
  EXPECT_EQ(released, 64);  // the pushed-out one and every one still kept

  // Past the byte bound (the blocks' pages are never touched): the oldest
  // goes; a block above the bound is not kept at all.
  released = 0;
  constexpr std::size_t kHalf = slab_cache::kMaxThreadLargeBytes / 2 + kSize;
  void* first = ::operator new(kHalf);
  void* second = ::operator new(kHalf);
  slab_cache::Made(kHalf);
  slab_cache::Made(kHalf);
  ASSERT_TRUE(slab_cache::Keep(first, kHalf, &Release));
  ASSERT_TRUE(slab_cache::Keep(second, kHalf, &Release));
  EXPECT_EQ(released, 1);
  EXPECT_EQ(slab_cache::Take(kHalf), second);
  ::operator delete(second);
  int dummy = 0;
  EXPECT_FALSE(slab_cache::Keep(&dummy, slab_cache::kMaxThreadLargeBytes + 1, &Release));
  EXPECT_EQ(released, 1);
}

// A thread that stops reading long replies gives their slabs back at its
// next root call once they were left idle, through any root size.
TEST_F(SlabCache, ReleasesLargeSlabsLeftIdle) {
  constexpr std::size_t kSize = slab_cache::kMinLargeBlockSize;
  const auto idle = std::chrono::milliseconds(slab_cache::kLargeIdleMillis + 200);
  for (bool through_allocator : {false, true}) {
    released = 0;
    void* block = ::operator new(kSize);
    slab_cache::Made(kSize);
    ASSERT_TRUE(slab_cache::Keep(block, kSize, &Release));
    slab_cache::ReleaseIdle();
    EXPECT_EQ(released, 0);  // just kept
    std::this_thread::sleep_for(idle);
    if (through_allocator) {
      void* small = Allocator::AllocateStateful(512, nullptr);
      Allocator::DeallocateStateful(small, 512, nullptr);
    } else {
      slab_cache::ReleaseIdle();
    }
    EXPECT_EQ(released, 1) << through_allocator;
    EXPECT_EQ(slab_cache::Take(kSize), nullptr);
  }
}

TEST_F(SlabCache, LargeRootSlabsOfTheDefaultAllocatorAreReusedAHostAllocatorSeesEveryCall) {
  constexpr std::size_t kSlab = std::size_t{16} << 20;
  void* first = Allocator::AllocateStateful(kSlab, nullptr);
  Allocator::DeallocateStateful(first, kSlab, nullptr);
  void* again = Allocator::AllocateStateful(kSlab, nullptr);
  EXPECT_EQ(again, first);
  Allocator::DeallocateStateful(again, kSlab, nullptr);

  testing_support::CountingAllocator counting;
  void* hosted = Allocator::AllocateStateful(kSlab, nullptr);
  EXPECT_EQ(counting.allocations(), 1);
  EXPECT_NE(hosted, first);
  Allocator::DeallocateStateful(hosted, kSlab, nullptr);
  EXPECT_EQ(counting.deallocations(), 1);
  EXPECT_EQ(counting.outstanding_bytes(), 0);
}

// A thread keeps large slabs by what it uses: twice the most it had out
// at once since it last had none out (roots of the library's allocator
// count so); a thread that only frees what others made keeps none.
TEST_F(SlabCache, KeepsLargeSlabsByWhatTheThreadHadOut) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  // What a slab of 4 MiB takes: mapped, its own pages; from malloc (under
  // the sanitizers), a huge page more, to start on a boundary.
  const std::size_t kTaken = mapped_blocks::Enabled() ? 4 * kMiB : 6 * kMiB;
  const struct {
    int live;          // roots with a slab of 4 MiB out at once, then all freed
    std::size_t kept;  // what the thread keeps after
  } rounds[] = {{1, kTaken}, {1, kTaken}, {3, 3 * kTaken}, {1, 2 * kTaken}, {1, 2 * kTaken}};
  // On a thread of its own: nothing out from earlier tests.
  std::thread([&] {
    for (const auto& round : rounds) {
      std::vector<void*> roots;
      for (int i = 0; i < round.live; ++i) {
        roots.push_back(Allocator::AllocateStateful(4 * kMiB, nullptr));
      }
      for (void* root : roots) Allocator::DeallocateStateful(root, 4 * kMiB, nullptr);
      EXPECT_EQ(slab_cache::LargeBytesKept(), round.kept) << round.live;
    }
  }).join();

  // Made on another thread, freed here: not kept.
  void* elsewhere = nullptr;
  std::thread([&] { elsewhere = Allocator::AllocateStateful(4 * kMiB, nullptr); }).join();
  std::thread([&] {
    Allocator::DeallocateStateful(elsewhere, 4 * kMiB, nullptr);
    EXPECT_EQ(slab_cache::LargeBytesKept(), 0u);
  }).join();
}

// A thread that had more out than the cap (a reply of hundreds of MiB)
// keeps the cap's worth of its newest blocks once it freed them all, and
// gives the rest back at once. The cap bounds what the blocks took from
// the allocator: a slab of 16 MiB takes its own pages mapped, and a huge
// page more from malloc, to start on a boundary.
TEST_F(SlabCache, KeepsNoMoreThanTheCapAfterALongReply) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  constexpr std::size_t kSlab = 16 * kMiB;
  const std::size_t kTaken = mapped_blocks::Enabled() ? kSlab : 18 * kMiB;
  std::thread([&] {
    std::vector<void*> slabs;
    for (int i = 0; i < 8; ++i) slabs.push_back(Allocator::AllocateStateful(kSlab, nullptr));
    for (void* slab : slabs) Allocator::DeallocateStateful(slab, kSlab, nullptr);
    EXPECT_EQ(slab_cache::LargeBytesKept(), slab_cache::kMaxThreadLargeBytes / kTaken * kTaken);
    void* again = Allocator::AllocateStateful(kSlab, nullptr);
    EXPECT_EQ(again, slabs.back());
    Allocator::DeallocateStateful(again, kSlab, nullptr);
  }).join();
}

TEST(SlabCacheClasses, LargeSizesRoundUpToEightClassesPerDoubling) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  const struct {
    std::size_t size;
    std::size_t made;
  } cases[] = {
      {0, 0},
      {4096, 4096},
      {slab_cache::kMinLargeBlockSize - 1, slab_cache::kMinLargeBlockSize - 1},  // as asked
      {slab_cache::kMinLargeBlockSize + 1, slab_cache::kMaxBlockSize + 16 * 1024},
      {kMiB - 1, kMiB},
      {kMiB, kMiB},
      {kMiB + 1, kMiB + kMiB / 8},
      {kMiB + kMiB / 8, kMiB + kMiB / 8},
      {2 * kMiB - 1, 2 * kMiB},
      {3 * kMiB + 5, 3 * kMiB + kMiB / 4},
      {16 * kMiB, 16 * kMiB},
      {SIZE_MAX, SIZE_MAX},    // no wrap-around
  };
  for (const auto& c : cases) {
    EXPECT_EQ(slab_cache::LargeClassSize(c.size), c.made) << c.size;
  }
}

thread_local std::vector<std::pair<std::size_t, std::size_t>> resized;

void* RecordResize(void* block, std::size_t from, std::size_t to) {
  resized.emplace_back(from, to);
  return block;
}

void* FailResize(void*, std::size_t, std::size_t) { return nullptr; }

void ReleaseOther(void* block, std::size_t, void*) { ::operator delete(block); }

// Payloads of every length: when no kept block has the size asked, the
// nearest one of the same origin is resized, the smallest longer one
// first (cutting a tail costs least), then the longest shorter one.
TEST_F(SlabCache, TakeNearestResizesTheClosestKeptBlockOfTheSameOrigin) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  const struct {
    std::size_t ask;
    std::size_t from;  // 0: none taken
  } cases[] = {
      {4 * kMiB, 4 * kMiB},      // kept exactly: not resized
      {3 * kMiB, 4 * kMiB},      // the smallest longer, not the 6 MiB one
      {5 * kMiB, 6 * kMiB},
      {kMiB + kMiB / 2, 2 * kMiB},
      {7 * kMiB, 6 * kMiB},      // none longer: the longest shorter grows
      {12 * kMiB, 6 * kMiB},     // at half
      {13 * kMiB, 0},            // all under half
      {kMiB - 1, 0},             // 2 MiB is over twice as long
  };
  for (const auto& c : cases) {
    // Made together, so that the thread's bound holds all of them.
    const std::size_t sizes[] = {2 * kMiB, 4 * kMiB, 6 * kMiB};
    std::vector<void*> blocks;
    for (std::size_t size : sizes) {
      blocks.push_back(::operator new(size));
      slab_cache::Made(size);
    }
    // Another origin's block (a byte longer than asked) is never resized.
    void* other = ::operator new(c.ask + 1);
    slab_cache::Made(c.ask + 1);
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      ASSERT_TRUE(slab_cache::Keep(blocks[i], sizes[i], &Release));
    }
    ASSERT_TRUE(slab_cache::Keep(other, c.ask + 1, &ReleaseOther));
    resized.clear();
    void* taken = slab_cache::TakeNearest(c.ask, &Release, &RecordResize);
    if (c.from == 0) {
      EXPECT_EQ(taken, nullptr) << c.ask;
      EXPECT_TRUE(resized.empty()) << c.ask;
    } else {
      const std::size_t index = c.from / (2 * kMiB) - 1;
      EXPECT_EQ(taken, blocks[index]) << c.ask;
      if (c.from == c.ask) {
        EXPECT_TRUE(resized.empty());
      } else {
        ASSERT_EQ(resized.size(), 1u) << c.ask;
        EXPECT_EQ(resized[0], std::make_pair(c.from, c.ask));
      }
      ::operator delete(taken);
    }
    slab_cache::ReleaseAll();
  }

  // A block that cannot be resized goes back to the system; none is taken.
  released = 0;
  slab_cache::Made(4 * kMiB);
  ASSERT_TRUE(slab_cache::Keep(::operator new(4 * kMiB), 4 * kMiB, &Release));
  EXPECT_EQ(slab_cache::TakeNearest(3 * kMiB, &Release, &FailResize), nullptr);
  EXPECT_EQ(released, 1);
  EXPECT_EQ(slab_cache::LargeBytesKept(), 0u);
}

// Scratch blocks of nearby sizes meet in the same class, so a thread's next
// call on a slightly different input takes the block back; a host
// allocator sees every call at the size asked.
TEST_F(SlabCache, ScratchBlocksOfNearbySizesAreReusedAHostAllocatorSeesEveryCall) {
  constexpr std::size_t kSize = (std::size_t{5} << 20) + 12345;
  void* first = Allocator::AllocateScratch(kSize);
  static_cast<char*>(first)[kSize - 1] = 1;  // the whole size is usable
  Allocator::DeallocateScratch(first, kSize);
  void* again = Allocator::AllocateScratch(kSize + 1000);
  EXPECT_EQ(again, first);
  Allocator::DeallocateScratch(again, kSize + 1000);
  // Shared with the root slabs of the class's size.
  void* slab = Allocator::AllocateStateful(slab_cache::LargeClassSize(kSize), nullptr);
  EXPECT_EQ(slab, first);
  Allocator::DeallocateStateful(slab, slab_cache::LargeClassSize(kSize), nullptr);

  testing_support::CountingAllocator counting;
  void* hosted = Allocator::AllocateScratch(kSize);
  EXPECT_EQ(counting.allocations(), 1);
  EXPECT_EQ(counting.last_allocation_size(), kSize);
  EXPECT_NE(hosted, first);
  Allocator::DeallocateScratch(hosted, kSize);
  EXPECT_EQ(counting.deallocations(), 1);
  EXPECT_EQ(counting.outstanding_bytes(), 0);
}

// A thread whose diffs stopped gives their blocks back at its next scratch
// call of any size once they were left idle.
TEST_F(SlabCache, ScratchCallsReleaseLargeBlocksLeftIdle) {
  constexpr std::size_t kSize = slab_cache::kMinLargeBlockSize;
  slab_cache::Made(kSize);
  ASSERT_TRUE(slab_cache::Keep(::operator new(kSize), kSize, &Release));
  std::this_thread::sleep_for(std::chrono::milliseconds(slab_cache::kLargeIdleMillis + 200));
  void* small = Allocator::AllocateScratch(512);
  EXPECT_EQ(released, 1);
  Allocator::DeallocateScratch(small, 512);
  EXPECT_EQ(slab_cache::Take(kSize), nullptr);
}

}  // namespace
}  // namespace quendalith
