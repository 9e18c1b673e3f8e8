// Large blocks of the default allocator mapped from the system directly.
//
// Taken from malloc, a block of some MiB raised glibc's mmap threshold
// when freed (it lifts the threshold to the size of each mapped block it
// frees, up to 32 MiB), so the slabs of later roots landed in its arenas,
// which hand back little of what they once held: a program that made and
// freed many large roots on several threads kept 100 MiB and more after
// all its work and threads were gone. Mapped here, such a block never
// reaches malloc and goes back to the system whole when it is released.
//
// Not under a leak checker: it does not look into mapped memory, so a
// block held only from a mapped slab would be reported as lost; and not
// when the global operator new is not malloc's (a host heap, which this
// would bypass, and which glibc's threshold does not touch).
//
// A block of 2 MiB and more starts on a huge page boundary (mapped 2 MiB
// longer, the unaligned head and tail unmapped at once, so no address
// space is held past it); those from HugePagesFrom() up ask for huge
// pages.
#ifndef QUENDALITH_FOUNDATIONS_MAPPED_BLOCKS_H_
#define QUENDALITH_FOUNDATIONS_MAPPED_BLOCKS_H_

#include <cstddef>

namespace quendalith::mapped_blocks {

// Blocks from this size up are mapped (glibc's own first threshold: below
// it, malloc never maps a block, so freeing one moves nothing).
inline constexpr std::size_t kMinMappedSize = 128 * 1024;
inline constexpr std::size_t kHugePage = std::size_t{2} << 20;

// Whether blocks are mapped in this process (see above).
bool Enabled();

// Blocks from this size up ask for huge pages, wherever they come from.
std::size_t HugePagesFrom();
bool AsksForHugePages(std::size_t size);
// Benchmark hook: sets the size above (SIZE_MAX: no block asks), while no
// large block is out (under a leak checker, a block's layout follows it).
void SetHugePagesFrom(std::size_t size);

// A fresh block of `size` bytes (zero-filled), on a huge page boundary from
// kHugePage up; null when the system has no room.
void* Map(std::size_t size);
// Gives back a block of Map(size, ...).
void Unmap(void* block, std::size_t size);
// A block of Map(from) made `to` bytes long, its pages kept up to the
// shorter length: where it now starts (on a huge page boundary from
// kHugePage up, as Map's), or null when the system has no room (the block
// is then as it was).
void* Resize(void* block, std::size_t from, std::size_t to);
// Unmap with the slab cache's release signature.
void Release(void* block, std::size_t size, void* state);

// Test hooks: blocks mapped and not yet unmapped, their bytes, and the
// calls of Map, Resize and Unmap so far.
std::size_t LiveBlocks();
std::size_t LiveBytes();
std::size_t MapAndUnmapCalls();

}  // namespace quendalith::mapped_blocks

#endif  // QUENDALITH_FOUNDATIONS_MAPPED_BLOCKS_H_
