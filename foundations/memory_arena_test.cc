/*
 * Checks the bump arena, both living inside its own first block and as a plain object, by
 * comparing returned addresses and block headers with offsets worked out by hand. Where host
 * blocks are counted, a CountingAllocator is declared ahead of the arena, reports how many blocks
 * were taken and how large they were, and can be told to fail the next requests. That declaration
 * order matters: the arena is destroyed first and returns its chain while the counter still
 * exists. Expected block sizes include the 32-byte header, and the literal 280 assumes 64-bit
 * pointers.
 */
#include "foundations/memory_arena.h"

#include <gtest/gtest.h>

#include <cstring>

#include "foundations/testing/counting_allocator.h"

namespace quendalith::qsl {
namespace {

using testing_support::CountingAllocator;
constexpr std::size_t kHeader = memory_arena::kHeaderSize;

std::uintptr_t Address(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

// Tests against the block's capacity, not its used count, so it shows that a range lies inside the
// block but not that the arena handed it out. The end may equal the end of the payload, which lets
// an exactly full block pass.
bool InPayload(const memory_arena::block_header* block, const void* p, std::size_t size) {
  const auto start = Address(block) + kHeader;
  return Address(p) >= start && Address(p) + size <= start + block->capacity;
}

TEST(MemoryArena, SelfHostedArenaIsOneBlockHoldingItself) {
  CountingAllocator counter;
  {
    self_hosted_ptr arena = memory_arena::make_self_hosted();
    ASSERT_TRUE(arena);
    EXPECT_EQ(counter.allocations(), 1);
    // 280 is the default room of 256 plus the 24 bytes of the arena object: one 64-bit size and
    // two pointers.
    EXPECT_EQ(counter.last_allocation_size(), 280 + kHeader);
    const auto* first = arena->first_block();
    EXPECT_EQ(first->used, sizeof(memory_arena));
    EXPECT_EQ(Address(arena.get()), Address(first) + kHeader);

    // The op list record and a few strings share that block.
    void* record = arena->allocate(128, 8);
    char* text = arena->allocate_cstr("hello");
    EXPECT_EQ(counter.allocations(), 1);
    EXPECT_TRUE(InPayload(first, record, 128));
    EXPECT_STREQ(text, "hello");
  }
  // The inner scope has ended, so the arena has already returned its block when the counts are
  // read.
  EXPECT_EQ(counter.deallocations(), 1);
  EXPECT_EQ(counter.outstanding_bytes(), 0);
}

TEST(MemoryArena, SelfHostedArenaTakesTheRoomAskedFor) {
  CountingAllocator counter;
  self_hosted_ptr arena = memory_arena::make_self_hosted(328);
  ASSERT_TRUE(arena);
  EXPECT_EQ(counter.last_allocation_size(), kHeader + sizeof(memory_arena) + 328);
  // The arena object takes 24 of the 352 payload bytes, already a multiple of 8, so 328 more end
  // exactly at the capacity and no second block is needed.
  EXPECT_NE(arena->allocate(328, 8), nullptr);
  EXPECT_EQ(arena->current_block(), arena->first_block());
  EXPECT_EQ(counter.allocations(), 1);
}

TEST(MemoryArena, BlocksDoubleOrTakeTheRequestSize) {
  CountingAllocator counter;
  memory_arena arena(64);
  void* a = arena.allocate(10, 1);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(counter.allocations(), 1);
  EXPECT_EQ(counter.last_allocation_size(), 64 + kHeader);

  // 10 rounded up to 16, plus 48, is exactly 64: served in place.
  void* b = arena.allocate(48, 16);
  EXPECT_EQ(counter.allocations(), 1);
  EXPECT_EQ(Address(b) - Address(a), 16u);

  // Full: the next block doubles.
  void* c = arena.allocate(1, 1);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(counter.allocations(), 2);
  EXPECT_EQ(counter.last_allocation_size(), 128 + kHeader);

  // Larger than twice the last block: exactly its own size.
  void* d = arena.allocate(1000, 8);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(counter.allocations(), 3);
  EXPECT_EQ(counter.last_allocation_size(), 1000 + kHeader);
  // The large item starts at offset 0 of its new block, so used equals the request with no
  // padding.
  EXPECT_EQ(arena.current_block()->used, 1000u);
}

TEST(MemoryArena, EarlierBlocksWithRoomAreNotRevisited) {
  CountingAllocator counter;
  memory_arena arena(100);
  ASSERT_NE(arena.allocate(10, 1), nullptr);    // block 1: 10 of 100 used
  ASSERT_NE(arena.allocate(150, 1), nullptr);   // block 2: 200, moves current on
  ASSERT_NE(arena.allocate(45, 1), nullptr);    // block 2: 195 used
  EXPECT_EQ(counter.allocations(), 2);
  // 20 bytes would fit in block 1, but allocation starts at the current block.
  void* p = arena.allocate(20, 1);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(counter.allocations(), 3);
  // Block 2 holds 195 of 200 bytes; 20 more would reach 215, so a third block is made at twice
  // 200.
  EXPECT_EQ(counter.last_allocation_size(), 400 + kHeader);
  EXPECT_TRUE(InPayload(arena.current_block(), p, 20));
  EXPECT_EQ(arena.first_block()->used, 10u);
}

TEST(MemoryArena, AlignmentIsHonouredAcrossRequests) {
  memory_arena arena(256);
  struct Case {
    std::size_t size, alignment;
  } cases[] = {{1, 1}, {8, 8}, {3, 1}, {4, 4}, {1, 1}, {16, 16}, {2, 2}, {8, 8}, {0, 8}};
  for (const auto& c : cases) {
    // Padding shows where alignment rises: the 8-byte item after the first byte starts at offset
    // 8, and the 16-byte item moves from 25 to 32. The last, empty item lands at 64, so the whole
    // run stays within the 256-byte first block.
    void* p = arena.allocate(c.size, c.alignment);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(Address(p) % c.alignment, 0u) << c.size << "/" << c.alignment;
    EXPECT_TRUE(InPayload(arena.first_block(), p, c.size));
    std::memset(p, 0xab, c.size);
  }
}

TEST(MemoryArena, CStringCopies) {
  memory_arena arena(16);
  char* empty = arena.allocate_cstr("");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty[0], '\0');
  const std::string_view with_nul("a\0b", 3);
  char* copy = arena.allocate_cstr(with_nul);
  // memcmp over four bytes is needed because a string comparison would stop at the embedded zero
  // and miss both the b and the final terminator.
  EXPECT_EQ(std::memcmp(copy, "a\0b\0", 4), 0);
  // 34 characters and the terminator make 35 bytes, more than twice the first block's 16, so the
  // new block takes the size of the request.
  char* longer = arena.allocate_cstr("a text longer than the first block");
  EXPECT_STREQ(longer, "a text longer than the first block");
}

TEST(MemoryArena, ResetIsIdempotent) {
  CountingAllocator counter;
  self_hosted_ptr empty;
  empty.reset();
  EXPECT_FALSE(empty);

  self_hosted_ptr arena = memory_arena::make_self_hosted();
  ASSERT_NE(arena->allocate(1000, 8), nullptr);  // a second block
  ASSERT_NE(arena->allocate(5000, 8), nullptr);  // a third
  self_hosted_ptr moved = std::move(arena);
  EXPECT_FALSE(arena);
  moved.reset();
  moved.reset();
  EXPECT_FALSE(moved);
  // One for each block of the chain; the second reset finds a null pointer and frees nothing more.
  EXPECT_EQ(counter.deallocations(), 3);
  EXPECT_EQ(counter.outstanding_bytes(), 0);
}

// A host allocator that returns null must never see its null dereferenced.
TEST(MemoryArena, AllocatorFailureReturnsNullAndKeepsTheArena) {
  CountingAllocator counter;
  counter.FailNextAllocations(1);
  EXPECT_FALSE(memory_arena::make_self_hosted());

  self_hosted_ptr arena = memory_arena::make_self_hosted();
  ASSERT_TRUE(arena);
  char* before = arena->allocate_cstr("kept");
  counter.FailNextAllocations(1);
  // 4096 bytes cannot fit in the 280-byte first block, so the request has to reach the failing
  // allocator.
  EXPECT_EQ(arena->allocate(4096, 8), nullptr);
  counter.FailNextAllocations(1);
  // 401 bytes with the terminator also exceed what is left of the first block, so this copy needs
  // a new block too.
  EXPECT_EQ(arena->allocate_cstr(std::string(400, 'x')), nullptr);
  counter.FailNextAllocations(0);
  EXPECT_STREQ(before, "kept");
  EXPECT_NE(arena->allocate(4096, 8), nullptr);

  memory_arena plain(32);
  counter.FailNextAllocations(1);
  EXPECT_EQ(plain.allocate(8, 8), nullptr);
  // The constructor only stores the initial size, so the failed request was for the first block
  // and the chain is still empty.
  EXPECT_EQ(plain.first_block(), nullptr);
  EXPECT_NE(plain.allocate(8, 8), nullptr);
  EXPECT_EQ(plain.first_block()->capacity, 32u);  // the initial size was kept

  // A size whose block size would not fit in 64 bits is refused, not wrapped.
  EXPECT_EQ(plain.allocate(static_cast<std::size_t>(-1) - 8, 8), nullptr);
}

}  // namespace
}  // namespace quendalith::qsl
