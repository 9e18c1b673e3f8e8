// A small per-thread cache of freed schema-root slabs.
//
// A root that is created and destroyed per message hands the same few slabs
// to the system allocator and takes them back every time; glibc serves
// blocks above 1 KiB outside its thread cache and trims its heap when a
// root of some 100 KiB is freed, so each parse would pay for system calls
// and page faults. Kept blocks go back to the caller that asks for the same
// size on the same thread; the oldest are released when the cache is full,
// the rest when the thread ends.
//
// Large blocks (the slabs of a long reply's root, from kMinLargeBlockSize
// up) are kept apart: glibc maps them afresh or trims them away when a
// root is freed, so a thread that reads one long reply after another paid
// a page fault for every page of every reply. They go back to the thread's
// next roots while it keeps asking for them, and are released once the
// thread has neither kept nor taken one for kLargeIdleMillis (checked at
// its next root allocation or free), when they pass the thread's bound, or
// when the thread ends.
//
// Only blocks of one origin may be kept: the allocator uses it for the
// default record alone, so a host allocator sees every call.
#ifndef QUENDALITH_FOUNDATIONS_SLAB_CACHE_H_
#define QUENDALITH_FOUNDATIONS_SLAB_CACHE_H_

#include <cstddef>

namespace quendalith::slab_cache {

using ReleaseFn = void (*)(void* block, std::size_t size, void* state);

// Largest block kept, and the most one thread keeps in all.
inline constexpr std::size_t kMaxBlockSize = 256 * 1024;
inline constexpr std::size_t kMaxThreadBytes = 512 * 1024;
// Large blocks: the smallest kept, the most one thread keeps in all, and
// how long they stay unused before they are released.
inline constexpr std::size_t kMinLargeBlockSize = 1024 * 1024;
inline constexpr std::size_t kMaxThreadLargeBytes = std::size_t{512} * 1024 * 1024;
inline constexpr int kLargeIdleMillis = 1000;

// The size a block of `size` bytes is made with when its owner wants blocks
// of nearby sizes to meet (a diff's arrays from one call to the next): from
// kMinLargeBlockSize up, rounded up to one of eight classes per doubling
// (an eighth more at most); smaller sizes as they are.
std::size_t LargeClassSize(std::size_t size);

// A kept block of exactly `size` bytes, or null.
void* Take(std::size_t size);

// Keeps `block` for a later Take, releasing the blocks kept longest when
// there is no room; false for a block above kMaxBlockSize and below
// kMinLargeBlockSize, above kMaxThreadLargeBytes, or after the thread's
// cache was closed (the caller releases it). `release` frees a kept block
// when it is pushed out, left idle or the thread ends.
bool Keep(void* block, std::size_t size, ReleaseFn release);

// Releases the thread's large blocks when none was kept or taken for
// kLargeIdleMillis; costs a thread-local read while it keeps none.
void ReleaseIdle();

// Releases every block this thread keeps.
void ReleaseAll();

}  // namespace quendalith::slab_cache

#endif  // QUENDALITH_FOUNDATIONS_SLAB_CACHE_H_
