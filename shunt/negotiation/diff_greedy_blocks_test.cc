// The block search's large arrays (suffix array, LCPs, records, the sort's
// working memory) stay with the thread for its next diff: a program of its
// own, as it replaces the global operator new to see the blocks the
// default allocator takes from the system.
#include "shunt/negotiation/diff_greedy_blocks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>
#include <random>
#include <thread>
#include <vector>

#include "foundations/slab_cache.h"
#include "foundations/testing/counting_allocator.h"
#include "shunt/negotiation/diff_apply.h"
#include "shunt/negotiation/diff_heuristic_v1.h"
#include "shunt/negotiation/testing/diff.h"

namespace {

// The large blocks operator new handed out and not yet took back.
struct LargeBlocks {
  static constexpr int kSlots = 256;
  std::mutex mutex;
  void* live[kSlots] = {};
  int made = 0;
  int freed = 0;

  void Made(void* block) {
    std::lock_guard lock(mutex);
    ++made;
    for (void*& slot : live) {
      if (slot == nullptr) {
        slot = block;
        return;
      }
    }
    std::abort();  // more than the test ever holds
  }
  void Freeing(void* block) {
    std::lock_guard lock(mutex);
    for (void*& slot : live) {
      if (slot == block) {
        slot = nullptr;
        ++freed;
        return;
      }
    }
  }
  int Live() {
    std::lock_guard lock(mutex);
    return made - freed;
  }
  int Made() {
    std::lock_guard lock(mutex);
    return made;
  }
};

LargeBlocks& Large() {
  static LargeBlocks* blocks = new (std::malloc(sizeof(LargeBlocks))) LargeBlocks;
  return *blocks;
}

// The arrays of a diff of 256 KiB are some MiB; the test's own buffers are
// smaller.
constexpr std::size_t kLargeArray = std::size_t{1} << 20;

void* NewBlock(std::size_t size) {
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block != nullptr && size >= kLargeArray) Large().Made(block);
  return block;
}

void FreeBlock(void* block) {
  if (block == nullptr) return;
  Large().Freeing(block);
  std::free(block);
}

}  // namespace

void* operator new(std::size_t size) {
  void* block = NewBlock(size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return NewBlock(size); }
void operator delete(void* block) noexcept { FreeBlock(block); }
void operator delete(void* block, std::size_t) noexcept { FreeBlock(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { FreeBlock(block); }

namespace quendalith::diff {
namespace {

using testing::Bytes;
using testing::Size;

// Random old bytes and a new value with a scattered edit per KiB, as a
// send cache meets them; arrays of some MiB at this size.
std::pair<Bytes, Bytes> EditedPair(std::size_t size, std::uint32_t seed) {
  std::mt19937 random(seed);
  Bytes old(size);
  for (auto& b : old) b = static_cast<std::uint8_t>(random());
  Bytes neu = old;
  for (std::size_t i = 0; i < size / 1024 + 1; ++i) neu[random() % neu.size()] ^= 0x5a;
  neu.insert(neu.begin() + static_cast<std::ptrdiff_t>(random() % neu.size()), 16, 0x33);
  return {old, neu};
}

void DiffAppliesBack(const std::pair<Bytes, Bytes>& pair) {
  const Bytes& old = pair.first;
  const Bytes& neu = pair.second;
  const std::uint32_t capacity = 2 * Size(neu) + 64;
  Bytes out(capacity);
  Result<std::uint32_t> written =
      heuristic_v1::ComputeDiff(old.data(), Size(old), neu.data(), Size(neu), out.data(), capacity);
  ASSERT_TRUE(written.ok());
  Result<std::uint32_t> size = ValidateDiffAndComputeSize(old.data(), Size(old), out.data(), *written);
  ASSERT_TRUE(size.ok());
  Bytes restored(*size);
  ApplyDiff(old.data(), Size(old), out.data(), *written, restored.data());
  EXPECT_EQ(restored, neu);
}

class GreedyBlocksScratch : public ::testing::Test {
 protected:
  void SetUp() override { slab_cache::ReleaseAll(); }
  void TearDown() override { slab_cache::ReleaseAll(); }
};

// Each diff used to page in fresh arrays (glibc maps blocks this large
// afresh and unmaps them when freed); a thread's next diff, also of a
// slightly different size, now takes the same blocks back.
TEST_F(GreedyBlocksScratch, ASecondDiffOnTheThreadAllocatesNoNewLargeBlock) {
  const auto first = EditedPair(256 << 10, 1);
  const auto nearby = EditedPair((256 << 10) + 37, 2);
  const int before = Large().Made();
  DiffAppliesBack(first);
  const int made = Large().Made() - before;
  ASSERT_GT(made, 0);
  EXPECT_EQ(Large().Live(), made);  // kept, not freed
  DiffAppliesBack(first);
  DiffAppliesBack(nearby);
  EXPECT_EQ(Large().Made() - before, made);
  slab_cache::ReleaseAll();
  EXPECT_EQ(Large().Live(), 0);
}

// Bounded as the root slabs are: given back at the thread's next diff once
// idle for a second, and when the thread ends.
TEST_F(GreedyBlocksScratch, BlocksLeftIdleOrOfAnEndedThreadAreGivenBack) {
  const auto pair = EditedPair(256 << 10, 3);
  DiffAppliesBack(pair);
  ASSERT_GT(Large().Live(), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(slab_cache::kLargeIdleMillis + 200));
  DiffAppliesBack(EditedPair(2000, 4));  // a small diff: no large block of its own
  EXPECT_EQ(Large().Live(), 0);

  std::thread([&] { DiffAppliesBack(pair); }).join();
  EXPECT_EQ(Large().Live(), 0);
}

// A host allocator sees every block of every diff, and gets each back.
TEST_F(GreedyBlocksScratch, AHostAllocatorSeesEveryCall) {
  const auto pair = EditedPair(256 << 10, 5);
  testing_support::CountingAllocator counting;
  std::int64_t calls[2] = {};
  for (std::int64_t& c : calls) {
    const std::int64_t before = counting.allocations();
    DiffAppliesBack(pair);
    c = counting.allocations() - before;
    EXPECT_EQ(counting.outstanding_bytes(), 0);
  }
  EXPECT_GT(calls[0], 3);
  EXPECT_EQ(calls[1], calls[0]);
  EXPECT_EQ(Large().Live(), 0);  // nothing kept on the host's behalf
}

}  // namespace
}  // namespace quendalith::diff
