// The default allocator's pool: sized blocks up to kMaxPooledSize recycled
// through per-thread caches, so memory allocated on one thread and freed on
// another (user -> writer, stack -> pipeline -> user) does not pay glibc's
// arena lock for every block.
//
// Sizes are rounded up to one of 48 classes (16-byte steps up to 256 bytes,
// then four per doubling up to 64 KiB). Each thread keeps, per class, a
// free list of up to B blocks and one spare full list of B (B = 32 KiB of
// blocks, 1 to 64 of them). A thread whose lists overflow hands a whole
// list of B to the class's shared stock under one lock; a thread that runs
// dry takes one list back the same way, or asks the system. So a producer
// and a consumer of the same size meet once per B blocks, not per block.
// The shared stock keeps at most 1 MiB in all (and at least two lists of
// a class); beyond that, lists go back to the system, as does
// everything a thread holds when it ends. A producer and a consumer that
// keep pace meet in a few lists; what a burst leaves behind (a queue of
// received messages freed at once) would otherwise stay with the process.
// Blocks above 16 KiB (network buffers, of many sizes) come one to a
// list, so a burst would leave a few of every size on each thread that
// freed them: a thread keeps at most one per class and 64 KiB of them in
// all, the shared stock 128 KiB of them.
// When the last connection ends, all that is kept for reuse returns to
// the system, whether schema roots live or not (a root holds only its own
// blocks): the shared stock, the reserve of big blocks
// (big_block_reserve.h), the large slabs every thread kept (slab_cache.h),
// and the calling thread's lists and small slabs. When the last root ends
// with no connection, so do the first three, save a few large slabs on
// its thread.
//
// Blocks come from, and go back to, the global operator new and delete;
// those of kMinMappedSize and more are mapped from the system instead where
// operator new is malloc's (mapped_blocks.h says why and when).
// A block handed back is kept only when it is the one its thread handed
// out last for the class (remembered in a form a leak checker does not
// take for a reference), or when the system says it is at least as large
// as its class (malloc_usable_size), so a block of a smaller origin (a host
// allocator's, or a wrong size) is released instead of reused. The system
// is asked only when operator new's blocks are malloc's; under a host's own
// operator new, a block freed with its class's size is kept.
// Under AddressSanitizer a kept block is poisoned past its two link words,
// and the tail past the requested size of a block handed out stays
// poisoned (above kMaxPooledSize too, where the block is made in the
// reserve's size class). Under LeakSanitizer (the host's or this build's) a kept block
// is cleared past its link words, so that no address its last user left
// in it hides a block the host loses.
//
// Thread rules: every function may be called from any thread, also while
// the thread's other thread-local objects are being destroyed.
#ifndef QUENDALITH_FOUNDATIONS_THREAD_CACHING_POOL_H_
#define QUENDALITH_FOUNDATIONS_THREAD_CACHING_POOL_H_

#include <cstddef>
#include <cstdint>

namespace quendalith::thread_caching_pool {

inline constexpr std::size_t kMaxPooledSize = 64 * 1024;
inline constexpr std::size_t kClassCount = 48;
// Blocks above kLargeBlocksAbove: the most a thread keeps of them in all,
// and the most the shared stock keeps.
inline constexpr std::size_t kLargeBlocksAbove = 16 * 1024;
inline constexpr std::size_t kThreadLargeBytes = 64 * 1024;
inline constexpr std::size_t kSharedLargeBytes = 128 * 1024;
// While a connection lives, the shared stock keeps up to kLiveSharedBytes
// in all (kLiveSharedLargeBytes of blocks above kLargeBlocksAbove, and
// kLiveListsFactor times the lists of a class it keeps otherwise), and
// blocks above kMaxPooledSize are kept in big_block_reserve.h. What is
// kept beyond the base bounds goes back once neither was used for
// kIdleMillis (ReleaseIdle) and when the last connection ends.
inline constexpr std::size_t kLiveSharedBytes = std::size_t{16} << 20;
inline constexpr std::size_t kLiveSharedLargeBytes = std::size_t{8} << 20;
inline constexpr std::uint32_t kLiveListsFactor = 16;
inline constexpr int kIdleMillis = 1000;

// The class size a request of `size` bytes is served with (16 for 0;
// above kMaxPooledSize, the reserve's class: big_block_reserve.h).
std::size_t ClassSize(std::size_t size);

// A block of at least `size` bytes; throws std::bad_alloc as operator new
// does.
void* Allocate(std::size_t size);
// Gives back a block of Allocate(size) (any thread); null is ignored.
void Deallocate(void* block, std::size_t size);

// Users of the pool's stock, counted: connections (AddUser, RemoveUser)
// and schema roots of the library's allocator (AddRoot, RemoveRoot). While
// a connection lives, a root is counted on its thread without a locked
// instruction where the system offers a process-wide barrier (one locked
// instruction on the thread's own line where it does not; AddRoot returns
// true; pass what it returned to RemoveRoot):
// a root made and destroyed per message, often on two threads, would
// otherwise move one shared line between them for each; otherwise in one
// word, whose drop to zero is exact. When the last connection ends
// (RemoveUser), the shared stock, the reserve and the large slabs of every
// thread go back to the system, with the calling thread's lists and small
// slabs, and glibc trims its arenas, whatever roots live. When the last
// root ends and no connection lives, the first three go back, save
// kLargeKeptAfterLastRoot of large slabs on the root's thread.
void AddUser();
void RemoveUser();
// What the thread that destroyed the last root keeps of its large slabs
// (other threads keep none): a reply of some 10^4 entries, read one after
// another with no other root alive.
inline constexpr std::size_t kLargeKeptAfterLastRoot = std::size_t{16} << 20;
[[nodiscard]] bool AddRoot();
void RemoveRoot(bool counted_per_thread);

// One user for the object's lifetime.
class User {
 public:
  User() { AddUser(); }
  ~User() { RemoveUser(); }
  User(const User&) = delete;
  User& operator=(const User&) = delete;
};

// Whether the global operator new hands out malloc's blocks (libstdc++'s,
// a sanitizer's or a preloaded allocator's), not a host heap's.
bool NewBlocksAreMallocs();

// Releases the shared stock of every class to the system.
void ReleaseSharedStock();

// Releases the shared stock and the reserve of big blocks once neither was
// used for kIdleMillis; a load or two while nothing beyond the base bounds
// is kept. Called at a connection's op-list poll (a host that only polls
// makes no other call that would look).
void ReleaseIdle();

// Test hooks: releases this thread's lists (to the system), and the bytes
// held in the shared stock of all classes.
void ReleaseThreadCache();
std::size_t SharedBytes();

}  // namespace quendalith::thread_caching_pool

#endif  // QUENDALITH_FOUNDATIONS_THREAD_CACHING_POOL_H_
