/*
 * Tests the reserve with malloc'd blocks whose release function logs each pointer, which shows
 * what was pushed out and in which order. The reserve is shared by the whole process, so the
 * fixture empties it around each test. A block obtained from Take belongs to the test, which frees
 * it itself.
 */
#include "foundations/big_block_reserve.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace quendalith {
namespace {

namespace reserve = big_block_reserve;

// Holds pointers already freed: compare them, never dereference them.
std::vector<void*> released;

void Record(void* block, std::size_t /*size*/) {
  released.push_back(block);
  std::free(block);
}

class BigBlockReserve : public ::testing::Test {
 protected:
  void SetUp() override {
    // Runs before the clear, because releasing leftovers can itself append to `released`.
    reserve::ReleaseAll();
    released.clear();
  }
  void TearDown() override { reserve::ReleaseAll(); }

  static void* Make(std::size_t size) {
    void* block = std::malloc(size);
    std::memset(block, 0x5a, size);
    return block;
  }
};

TEST_F(BigBlockReserve, RoundsSizesUpToEightClassesPerDoubling) {
  // From 64 KiB to 128 KiB the step is 8192, so 65537 gives 73728; exact class sizes stay
  // unchanged.
  const struct {
    std::size_t size, class_size;
  } cases[] = {{65537, 73728},   {73728, 73728},   {73729, 81920},    {131072, 131072},
               {131073, 147456}, {1u << 20, 1u << 20}, {(1u << 20) + 1, (1u << 20) + (1u << 17)}};
  for (const auto& c : cases) EXPECT_EQ(reserve::ClassSize(c.size), c.class_size) << c.size;
}

TEST_F(BigBlockReserve, HandsAKeptBlockToTheNextTakeOfItsSizeOnly) {
  const std::size_t size = reserve::ClassSize(100000);
  void* block = Make(size);
  ASSERT_TRUE(reserve::Keep(block, size, &Record));
  // 100000 rounds to 106496 and 200000 to 212992, so this Take must miss although a block is kept.
  EXPECT_EQ(reserve::Take(reserve::ClassSize(200000)), nullptr);
  void* again = reserve::Take(size);
  EXPECT_EQ(again, block);
  std::memset(again, 1, size);  // usable whole (poisoned while kept)
  EXPECT_EQ(reserve::Take(size), nullptr);
  Record(again, size);
}

// The null block in the first check is never touched, since Keep tests the size before anything
// else.
TEST_F(BigBlockReserve, StaysWithinItsBoundsPushingOutTheOldest) {
  // Blocks above the largest kept size are refused: the caller frees them.
  EXPECT_FALSE(reserve::Keep(nullptr, reserve::kMaxBlockSize + 1, &Record));
  // Too many blocks: the oldest go first.
  std::vector<void*> kept;
  // The class is 73728 bytes, so 64 blocks come to 4.5 MiB and only the block count can push any
  // out.
  const std::size_t size = reserve::ClassSize(70000);
  for (int i = 0; i < reserve::kMaxBlocks + 3; ++i) {
    kept.push_back(Make(size));
    ASSERT_TRUE(reserve::Keep(kept.back(), size, &Record));
  }
  EXPECT_EQ(reserve::KeptBlocks(), reserve::kMaxBlocks);
  ASSERT_EQ(released.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(released[i], kept[i]);
  reserve::ReleaseAll();
  EXPECT_EQ(reserve::KeptBlocks(), 0);
  EXPECT_EQ(reserve::KeptBytes(), 0u);
  EXPECT_EQ(released.size(), kept.size());
  // Too many bytes: as many of the oldest go as make room.
  released.clear();
  const std::size_t big = reserve::kMaxBlockSize;
  std::vector<void*> large;
  // 32 MiB / 8 MiB + 1 gives five blocks; the fifth displaces the first, and TearDown frees the
  // other four.
  for (std::size_t i = 0; i < reserve::kMaxBytes / big + 1; ++i) {
    large.push_back(std::malloc(big));
    ASSERT_TRUE(reserve::Keep(large.back(), big, &Record));
  }
  EXPECT_LE(reserve::KeptBytes(), reserve::kMaxBytes);
  ASSERT_EQ(released.size(), 1u);
  EXPECT_EQ(released[0], large[0]);
}

}  // namespace
}  // namespace quendalith
