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
// Large blocks (the slabs of a long reply's root, a payload's copy, from
// kMinLargeBlockSize up) are kept apart: glibc maps them afresh or trims
// them away when a root is freed, so a thread that reads one long reply
// after another paid a page fault for every page of every reply. Their
// sizes vary with every payload, so a block of another size may be
// resized to the next one asked (TakeNearest). A thread keeps them for its
// next roots within a bound set by what it uses: twice the most large
// bytes it had out at once since it last had none out (a root it made and
// has not freed, a call's scratch array), and at most
// kMaxThreadLargeBytes: what a thread that freed its last root keeps
// beyond that goes at once. So a thread that only frees roots made
// elsewhere keeps none, and one that reads reply after reply keeps what
// its next reply takes, up to the cap (a longer reply takes the rest
// afresh). They are released once the thread has neither kept nor taken
// one for kLargeIdleMillis (checked at the next root allocation or free of
// this thread or, for a thread that stopped making roots, of any other, or
// at a connection's op-list poll),
// when the thread ends, and by ReleaseAllLarge from any thread (when the
// last connection ends, roots alive or not, or the last root with no
// connection alive: a program may idle from then on, so the thread that
// destroyed the last root keeps a bounded few for its next one, and after
// a last connection none).
//
// Only blocks of one origin may be kept: the allocator uses it for the
// default record alone, so a host allocator sees every call. Under
// LeakSanitizer a kept block is cleared, as the pool's are.
#ifndef QUENDALITH_FOUNDATIONS_SLAB_CACHE_H_
#define QUENDALITH_FOUNDATIONS_SLAB_CACHE_H_

#include <cstddef>

namespace quendalith::slab_cache {

using ReleaseFn = void (*)(void* block, std::size_t size, void* state);

// Largest small block kept, and the most one thread keeps of them in all.
inline constexpr std::size_t kMaxBlockSize = 128 * 1024;
inline constexpr std::size_t kMaxThreadBytes = 512 * 1024;
// Large blocks (every size above the small ones): the smallest, the most
// one thread keeps in all (a few roots of some 10 MiB and their copies), the
// multiple of its most large bytes out at once it keeps at most, and how
// long they stay unused before they are released.
inline constexpr std::size_t kMinLargeBlockSize = kMaxBlockSize + 1;
inline constexpr std::size_t kMaxThreadLargeBytes = std::size_t{128} * 1024 * 1024;
inline constexpr std::size_t kLargeInUseMultiple = 2;
inline constexpr int kLargeIdleMillis = 1000;

// The size a block of `size` bytes is made with when its owner wants blocks
// of nearby sizes to meet (root slabs, a diff's arrays from one call to the
// next): from kMinLargeBlockSize up, rounded up to one of eight classes per
// doubling (an eighth more at most; eighth_size_class.h, as the pool's big
// blocks); smaller sizes as they are.
std::size_t LargeClassSize(std::size_t size);

// A kept block of exactly `size` bytes, or null. A large one counts as out
// on this thread.
void* Take(std::size_t size);

// Resizes a kept block of `from` bytes to `to`: where it now starts, or
// null when it cannot (the block is then as it was).
using ResizeFn = void* (*)(void* block, std::size_t from, std::size_t to);

// As Take; for a large block, when none kept has exactly `size` bytes,
// the nearest one `release` would free (the smallest up to twice as long,
// else the longest down to half as long) made `size` bytes long by
// `resize`. Blocks of one size class meet only by chance when sizes vary
// (payloads of every length), and a thread that maps each afresh pays a
// fault for every page it writes.
void* TakeNearest(std::size_t size, ReleaseFn release, ResizeFn resize);

// A large block of `size` bytes the caller made on this thread after Take
// found none: it counts as out.
void Made(std::size_t size);

// Keeps `block` for a later Take, releasing the blocks kept longest when
// there is no room; false for a block above the thread's large bound, or
// after the thread's cache was closed (the caller releases it). A large block no
// longer counts as out, kept or not. `release` frees a kept block when it
// is pushed out, left idle, the thread ends or ReleaseAllLarge runs.
bool Keep(void* block, std::size_t size, ReleaseFn release);

// Releases the large blocks of this thread, and once per kLargeIdleMillis
// those of every other thread, when none was kept or taken there for
// kLargeIdleMillis; costs a load while no thread keeps any.
void ReleaseIdle();

// Releases every block this thread keeps.
void ReleaseAll();

// Releases the large blocks every thread keeps (any thread may call it,
// while the others keep and take), save up to `keep_here` bytes of the
// calling thread's newest.
void ReleaseAllLarge(std::size_t keep_here = 0);

// Whether any thread keeps a large block, or more than `bytes` of them in
// all (hints: another thread may keep or take one meanwhile).
bool AnyLargeKept();
bool LargeKeptBeyond(std::size_t bytes);

// Test hooks: bytes of large blocks this thread keeps, and its bound for
// them now.
std::size_t LargeBytesKept();
std::size_t LargeBound();

}  // namespace quendalith::slab_cache

#endif  // QUENDALITH_FOUNDATIONS_SLAB_CACHE_H_
