// Blocks above the pool's sizes (64 KiB) that a connection's threads free,
// kept for the next of like size while a connection lives.
//
// A connection moves its data through buffers of some 64 KiB to some MiB
// (socket read buffers, copies of large payloads, op-list arrays), each
// freed on one thread a batch after another took it. Given back at once,
// every one cost system calls and a page fault per page at its next use:
// glibc trims its heap when such a block is freed (its trim threshold
// stays at 128 KiB, as the library leaves malloc's settings alone), and
// those of 128 KiB and more are mapped and unmapped each time.
//
// Blocks are made in size classes (eight per doubling, an eighth more at
// most: eighth_size_class.h), so that a block freed for one payload
// serves the next of nearby size. The reserve keeps at most kMaxBlocks blocks and kMaxBytes
// in all, none above kMaxBlockSize; when full, the block kept longest
// goes. The owner (thread_caching_pool) keeps blocks here only while a
// connection lives and releases them all when they have been left unused
// for a second or the last connection ends.
//
// Kept blocks are poisoned under AddressSanitizer and cleared under a
// leak checker, as the pool's are.
//
// Thread rules: every call may come from any thread (one mutex, held for
// a few steps; blocks are released after it is let go).
#ifndef QUENDALITH_FOUNDATIONS_BIG_BLOCK_RESERVE_H_
#define QUENDALITH_FOUNDATIONS_BIG_BLOCK_RESERVE_H_

#include <cstddef>

namespace quendalith::big_block_reserve {

using ReleaseFn = void (*)(void* block, std::size_t size);

inline constexpr std::size_t kMaxBlockSize = std::size_t{8} << 20;
inline constexpr std::size_t kMaxBytes = std::size_t{32} << 20;
inline constexpr int kMaxBlocks = 64;

// The size a block of `size` bytes is made with: rounded up to one of
// eight classes per doubling.
std::size_t ClassSize(std::size_t size);

// A kept block of exactly `size` bytes (a class size), or null.
void* Take(std::size_t size);

// Keeps `block` of `size` bytes (a class size) for a later Take; false
// (the caller releases it) above kMaxBlockSize. `release` frees it when it
// is pushed out or released.
bool Keep(void* block, std::size_t size, ReleaseFn release);

// Releases every kept block.
void ReleaseAll();

// What is kept (a hint while other threads keep and take).
std::size_t KeptBytes();
int KeptBlocks();

}  // namespace quendalith::big_block_reserve

#endif  // QUENDALITH_FOUNDATIONS_BIG_BLOCK_RESERVE_H_
