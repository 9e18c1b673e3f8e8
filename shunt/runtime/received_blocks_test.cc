/*
 * Checks on a single thread which blocks are kept, which one is handed out and what closing does,
 * seen through capacities and the kept counts. Each test sets a limit first, because it starts at
 * zero and nothing would fit. Each also calls Take before it expects Give to keep a block.
 */
#include "shunt/runtime/received_blocks.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "foundations/thread_caching_pool.h"

namespace quendalith::shunt::connection {
namespace {

using Buffer = ReceivedBlocks::Buffer;

constexpr std::size_t kLarge = thread_caching_pool::kLargeBlocksAbove + 1;

Buffer Block(std::size_t capacity, std::uint8_t fill = 0x5a) {
  Buffer b(0, capacity, qsl::initial_capacity_tag{});
  // Half full on purpose of the later checks: only clearing in Take makes the block empty with its
  // whole capacity at the back.
  b.resize(capacity / 2);
  for (auto& byte : b) byte = fill;
  return b;
}

TEST(ReceivedBlocks, KeepsLargeBlocksOnlyOnceAskedAndWithinTheLimit) {
  ReceivedBlocks blocks;
  blocks.SetLimit(1 << 20);
  // Not asked yet: a connection whose payloads come in blocks of their
  // own keeps nothing.
  blocks.Give(Block(kLarge));
  EXPECT_EQ(blocks.kept_blocks(), 0u);
  // Finds nothing, but it marks blocks as wanted, which the Gives below depend on.
  EXPECT_EQ(blocks.Take(kLarge).capacity(), 0u);
  // Small blocks are the pool's.
  EXPECT_EQ(blocks.Take(kLarge - 1).capacity(), 0u);
  blocks.Give(Block(kLarge - 1));
  EXPECT_EQ(blocks.kept_blocks(), 0u);
  blocks.Give(Block(kLarge));
  EXPECT_EQ(blocks.kept_blocks(), 1u);
  EXPECT_EQ(blocks.kept_bytes(), kLarge);
  // At most kMaxBlocks.
  for (std::size_t i = 0; i < ReceivedBlocks::kMaxBlocks + 3; ++i) blocks.Give(Block(kLarge));
  // One block was kept already, so 15 of the 19 offered find room.
  EXPECT_EQ(blocks.kept_blocks(), ReceivedBlocks::kMaxBlocks);
  // A lower limit frees what no longer fits; then only what fits is kept.
  blocks.SetLimit(3 * kLarge);
  EXPECT_EQ(blocks.kept_blocks(), 3u);
  EXPECT_EQ(blocks.kept_bytes(), 3 * kLarge);
  blocks.Give(Block(kLarge));
  EXPECT_EQ(blocks.kept_blocks(), 3u);
  // The limit is bounded whatever the window.
  blocks.SetLimit(SIZE_MAX);
  // Eight blocks of this size fill kMaxBytes, so with the three already kept the byte bound stops
  // them before the count of 16 does.
  for (int i = 0; i < 40; ++i) blocks.Give(Block(ReceivedBlocks::kMaxBytes / 8));
  EXPECT_LE(blocks.kept_bytes(), ReceivedBlocks::kMaxBytes);
}

TEST(ReceivedBlocks, TakeGivesTheSmallestFittingBlockEmptyAndNeverOneTwiceTooLarge) {
  ReceivedBlocks blocks;
  blocks.SetLimit(1 << 20);
  (void)blocks.Take(kLarge);
  for (std::size_t capacity : {100000u, 40000u, 33000u, 20000u}) blocks.Give(Block(capacity));
  struct Case {
    std::size_t size;
    std::size_t capacity;  // 0: none
  };
  // The cases run in order and no block is given back. The second 32893 gets 40000 because 33000
  // is gone; kLarge then finds only 100000, more than twice its size, while 50001 may have it. The
  // last case meets an empty store.
  for (const Case& c : std::vector<Case>{{32893, 33000}, {32893, 40000}, {18000, 20000},
                                         {kLarge, 0}, {50001, 100000}, {20000, 0}}) {
    Buffer b = blocks.Take(c.size);
    EXPECT_EQ(b.capacity(), c.capacity) << c.size;
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(b.back_room(), c.capacity);
  }
  EXPECT_EQ(blocks.kept_blocks(), 0u);
}

TEST(ReceivedBlocks, CloseFreesAndKeepsNothingAfter) {
  ReceivedBlocks blocks;
  blocks.SetLimit(1 << 20);
  (void)blocks.Take(kLarge);
  blocks.Give(Block(kLarge));
  blocks.Give(Block(2 * kLarge));
  EXPECT_EQ(blocks.kept_blocks(), 2u);
  blocks.Close();
  EXPECT_EQ(blocks.kept_blocks(), 0u);
  EXPECT_EQ(blocks.kept_bytes(), 0u);
  blocks.Give(Block(kLarge));
  // Raising the limit after Close must not reopen the store.
  blocks.SetLimit(1 << 20);
  blocks.Give(Block(kLarge));
  EXPECT_EQ(blocks.kept_blocks(), 0u);
  EXPECT_EQ(blocks.Take(kLarge).capacity(), 0u);
}

}  // namespace
}  // namespace quendalith::shunt::connection
