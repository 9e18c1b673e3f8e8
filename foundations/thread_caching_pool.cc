#include "foundations/thread_caching_pool.h"

#include <dlfcn.h>
#include <malloc.h>
#include <pthread.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <cstdlib>

#include "foundations/address_sanitizer.h"
#include "foundations/big_block_reserve.h"
#include "foundations/coarse_steady_clock.h"
#include "foundations/hot_path.h"
#include "foundations/lone_atomic.h"
#include "foundations/mapped_blocks.h"
#include "foundations/process_barrier.h"
#include "foundations/prefetch.h"
#include "foundations/slab_cache.h"

namespace quendalith::thread_caching_pool {
namespace {

// A kept block holds the next block of its list in word 0 and, at the head
// of a list in the shared stock, the next list in word 1.
constexpr std::size_t kLinkBytes = 2 * sizeof(void*);
// How much of a free block Allocate asks for ahead of its use: all of a
// block up to 1 KiB (a received update's root, 768 bytes for a typical
// one, is written whole right after it is taken), the first 512 bytes of
// a larger one (a buffer, filled as its data comes).
constexpr std::size_t kWholePrefetchBytes = 1024;
constexpr std::size_t kPartPrefetchBytes = 512;

void Poison(void* block, std::size_t offset, std::size_t end) {
  if (end > offset) PoisonBytes(static_cast<char*>(block) + offset, end - offset);
}

// The lines of a block of `size` bytes that Allocate asks for.
void PrefetchBlock(const void* block, std::size_t size) {
  const char* bytes = static_cast<const char*>(block);
  const std::size_t end = size <= kWholePrefetchBytes ? size : kPartPrefetchBytes;
  for (std::size_t offset = 0; offset < end; offset += 64) {
    PrefetchForWrite(bytes + offset);
  }
}

// Under a leak checker, a block kept for reuse is cleared past its link
// words: what its last user left in it (the address of a block since
// handed out again) would hide that block if the host lost it.
void ClearForLeakCheck(void* block, std::size_t size) {
  if (!LeakCheckerPresent() || size <= kLinkBytes) return;
  UnpoisonBytes(block, size);
  std::memset(static_cast<char*>(block) + kLinkBytes, 0, size - kLinkBytes);
}

std::uintptr_t Inverted(const void* block) { return ~reinterpret_cast<std::uintptr_t>(block); }

void*& Next(void* block) { return static_cast<void**>(block)[0]; }
void*& NextList(void* block) { return static_cast<void**>(block)[1]; }

constexpr std::size_t ClassIndex(std::size_t size) {
  if (size <= 256) return size == 0 ? 0 : (size - 1) / 16;
  // size in (2^k, 2^(k+1)]: four classes of 2^(k-2) bytes each.
  const int k = 63 - __builtin_clzll(static_cast<unsigned long long>(size - 1));
  const std::size_t step = std::size_t{1} << (k - 2);
  const std::size_t sub = (size - 1 - (std::size_t{1} << k)) / step;
  return 16 + static_cast<std::size_t>(k - 8) * 4 + sub;
}

constexpr std::size_t SizeOfClass(std::size_t index) {
  if (index < 16) return (index + 1) * 16;
  const std::size_t k = 8 + (index - 16) / 4;
  const std::size_t sub = (index - 16) % 4;
  return (std::size_t{1} << k) + (sub + 1) * (std::size_t{1} << (k - 2));
}

struct ClassInfo {
  std::size_t size;
  std::uint32_t batch;       // blocks in one list
  std::uint32_t max_shared;  // lists the shared stock keeps
  bool large;                // one block to a list: kept within the large bounds
};

constexpr std::size_t kThreadBytesPerList = 32 * 1024;
constexpr std::size_t kSharedBytesPerClass = 1024 * 1024;
constexpr std::size_t kSharedBytesTotal = 1024 * 1024;

constexpr std::array<ClassInfo, kClassCount> MakeClasses() {
  std::array<ClassInfo, kClassCount> classes{};
  for (std::size_t i = 0; i < kClassCount; ++i) {
    const std::size_t size = SizeOfClass(i);
    std::size_t batch = kThreadBytesPerList / size;
    if (batch < 1) batch = 1;
    if (batch > 64) batch = 64;
    std::size_t lists = kSharedBytesPerClass / (batch * size);
    if (lists < 2) lists = 2;
    classes[i] = {size, static_cast<std::uint32_t>(batch), static_cast<std::uint32_t>(lists),
                  batch == 1};
  }
  return classes;
}
constexpr std::array<ClassInfo, kClassCount> kClasses = MakeClasses();

static_assert(ClassIndex(kMaxPooledSize) == kClassCount - 1);
static_assert(SizeOfClass(kClassCount - 1) == kMaxPooledSize);
static_assert(ClassIndex(257) == 16 && SizeOfClass(16) == 320);
static_assert(ClassIndex(512) == 19 && SizeOfClass(19) == 512);
static_assert(!kClasses[ClassIndex(kLargeBlocksAbove)].large &&
              kClasses[ClassIndex(kLargeBlocksAbove) + 1].large);

struct List {
  void* head;
  std::uint32_t count;
};

// Trivially destructible, so it stays usable while the thread's other
// thread-local objects are destroyed; `closed` then sends every block
// straight to the system.
struct ThreadCache {
  struct PerClass {
    List free;   // up to `batch` blocks
    List spare;  // empty or exactly `batch` blocks
    // The block this thread handed out last for the class: one of the
    // class's size, so its return needs no look at its true size (a block
    // made and freed on one thread, as a schema root per send is). Kept
    // inverted: a leak checker takes no word of it for a reference, so a
    // block the caller lost is still reported.
    std::uintptr_t last_out_inverted;
  };
  PerClass classes[kClassCount];
  // Bytes of large blocks in the lists above.
  std::size_t large_bytes;
  bool registered;
  bool closed;
};
thread_local ThreadCache cache;

struct Shared {
  std::mutex mutex;
  void* lists = nullptr;  // each of exactly `batch` blocks
  std::uint32_t count = 0;
};
Shared shared[kClassCount];
std::atomic<std::size_t> shared_bytes{0};
std::atomic<std::size_t> shared_large_bytes{0};

// Connections, counted in one word (a connection comes and goes rarely),
// read at every root's making and end: alone on its line, away from the
// stock's words that every thread writes.
LoneAtomic<std::size_t> connections;

// When the shared stock or the reserve was last used (a list or block
// kept or taken), for the release of what a connection left idle.
LoneAtomic<std::int64_t> last_use_ms;

void NoteUse() {
  const std::int64_t now = shunt::GetCurrentTimeMs();
  // Written at most once per millisecond: many threads keep and take.
  if (last_use_ms.value.load(std::memory_order_relaxed) != now) {
    last_use_ms.value.store(now, std::memory_order_relaxed);
  }
}

bool ConnectionLives() { return connections.value.load(std::memory_order_relaxed) != 0; }

// The shared stock's bounds: the base ones, or those kept while a
// connection lives (its threads hand every list they free to the stock
// and take them back a batch later; past the base bound each overflow
// went to glibc, which gave the pages back and faulted them in again for
// the next batch).
std::size_t SharedTotalBound() { return ConnectionLives() ? kLiveSharedBytes : kSharedBytesTotal; }
std::size_t SharedLargeBound() {
  return ConnectionLives() ? kLiveSharedLargeBytes : kSharedLargeBytes;
}
std::uint32_t SharedListsBound(std::size_t index) {
  return kClasses[index].max_shared * (ConnectionLives() ? kLiveListsFactor : 1);
}

// The shared stock's byte counts, under the class's lock.
void CountShared(std::size_t index, std::size_t blocks, bool add) {
  const std::size_t bytes = blocks * kClasses[index].size;
  if (add) {
    shared_bytes.fetch_add(bytes, std::memory_order_relaxed);
    if (kClasses[index].large) shared_large_bytes.fetch_add(bytes, std::memory_order_relaxed);
  } else {
    shared_bytes.fetch_sub(bytes, std::memory_order_relaxed);
    if (kClasses[index].large) shared_large_bytes.fetch_sub(bytes, std::memory_order_relaxed);
  }
}

// Releases a list's blocks. The list's head moves on before each block
// goes, so the blocks still to go stay reachable from it (a leak checker
// that stops the process meanwhile finds none lost).
void ReleaseList(List& list, std::size_t size) {
  while (list.head != nullptr) {
    void* block = list.head;
    list.head = Next(block);
    --list.count;
    UnpoisonBytes(block, size);
    ::operator delete(block);
  }
  list = {};
}

void ReleaseLists(ThreadCache& c) {
  c.large_bytes = 0;
  for (std::size_t i = 0; i < kClassCount; ++i) {
    ReleaseList(c.classes[i].free, kClasses[i].size);
    ReleaseList(c.classes[i].spare, kClasses[i].size);
    c.classes[i] = {};
  }
}

// Releases the thread's blocks when it ends, through a thread-specific key
// set on the thread's first keep: its destructor runs after the thread's
// thread-local objects are destroyed, and also when the first keep comes
// from another key's destructor (OpenSSL frees its per-thread state so),
// which the destructors of thread-local objects would miss. Blocks freed
// after it ran go straight to the system.
void CloseThreadCache(void* /*value*/) {
  ReleaseLists(cache);
  cache.closed = true;
}

pthread_key_t CloserKey() {
  static const pthread_key_t key = [] {
    pthread_key_t made{};
    if (pthread_key_create(&made, &CloseThreadCache) != 0) std::abort();
    return made;
  }();
  return key;
}

void GiveShared(std::size_t index, List list) {
  Shared& s = shared[index];
  {
    std::lock_guard lock(s.mutex);
    const std::size_t bytes = list.count * kClasses[index].size;
    if (s.count < SharedListsBound(index) &&
        shared_bytes.load(std::memory_order_relaxed) + bytes <= SharedTotalBound() &&
        (!kClasses[index].large ||
         shared_large_bytes.load(std::memory_order_relaxed) + bytes <= SharedLargeBound())) {
      NextList(list.head) = s.lists;
      s.lists = list.head;
      ++s.count;
      CountShared(index, list.count, true);
      NoteUse();
      return;
    }
  }
  ReleaseList(list, kClasses[index].size);
}

bool TakeShared(std::size_t index, List& into) {
  Shared& s = shared[index];
  std::lock_guard lock(s.mutex);
  if (s.lists == nullptr) return false;
  into = {s.lists, kClasses[index].batch};
  s.lists = NextList(s.lists);
  // The head's link to the next list would outlive that list's handing out.
  NextList(into.head) = nullptr;
  --s.count;
  CountShared(index, into.count, false);
  NoteUse();
  return true;
}

void Register(ThreadCache& c) {
  if (c.registered) return;
  c.registered = true;
  // Any non-null value: the key's destructor runs only for those.
  pthread_setspecific(CloserKey(), &c);
}

// Whether the global operator new hands out blocks malloc_usable_size can
// be asked about: libstdc++'s (which calls malloc), or one from the same
// module as malloc_usable_size (a sanitizer's or a preloaded allocator's).
// A host that replaces operator new with a heap of its own (as game
// engines do) gets no such check: asked about its blocks, glibc would read
// whatever lies before them.
bool OperatorNewIsMallocs() {
  static const bool known = [] {
    void* const new_function =
        reinterpret_cast<void*>(static_cast<void* (*)(std::size_t)>(&::operator new));
    void* const usable_function = reinterpret_cast<void*>(&malloc_usable_size);
    Dl_info new_module{};
    Dl_info usable_module{};
    if (dladdr(new_function, &new_module) == 0 || dladdr(usable_function, &usable_module) == 0) {
      return false;
    }
    if (new_module.dli_fbase == usable_module.dli_fbase) return true;
    const char* name = new_module.dli_fname == nullptr ? "" : new_module.dli_fname;
    if (const char* slash = std::strrchr(name, '/')) name = slash + 1;
    return std::strncmp(name, "libstdc++.so", 12) == 0;
  }();
  return known;
}

// A large block freed on this thread: the thread keeps one per class within
// its bound, the shared stock takes it within its own, else it goes.
void KeepLarge(ThreadCache& c, std::size_t index, void* block) {
  const std::size_t size = kClasses[index].size;
  ClearForLeakCheck(block, size);
  UnpoisonBytes(block, kLinkBytes);
  Next(block) = nullptr;
  Poison(block, kLinkBytes, size);
  List& free = c.classes[index].free;
  if (free.count == 0 && c.large_bytes + size <= kThreadLargeBytes) {
    free = {block, 1};
    c.large_bytes += size;
    return;
  }
  GiveShared(index, {block, 1});
}

// Blocks above the pool's sizes, in the reserve's size classes: mapped
// from the system where mapped_blocks says so, else from operator new.
bool BigIsMapped(std::size_t made) {
  return made >= mapped_blocks::kMinMappedSize && mapped_blocks::Enabled();
}

void ReleaseBig(void* block, std::size_t made) {
  if (BigIsMapped(made)) {
    mapped_blocks::Unmap(block, made);
  } else {
    ::operator delete(block);
  }
}

// The tail past `size` stays poisoned, as a pooled block's does.
void* AllocateBig(std::size_t size) {
  const std::size_t made = big_block_reserve::ClassSize(size);
  void* block = big_block_reserve::Take(made);
  if (block != nullptr) {
    NoteUse();
  } else if (!BigIsMapped(made)) {
    block = ::operator new(made);
  } else {
    block = mapped_blocks::Map(made);
    if (block == nullptr) throw std::bad_alloc();
  }
  Poison(block, size, made);
  return block;
}

// Kept while a connection lives (its threads free such blocks a batch
// after taking them); otherwise, and once idle, they go back at once.
void DeallocateBig(void* block, std::size_t size) {
  const std::size_t made = big_block_reserve::ClassSize(size);
  // As for pooled blocks: one of another origin (smaller than its class)
  // is never kept, so it is never handed out for the class.
  const bool foreign =
      !BigIsMapped(made) && OperatorNewIsMallocs() && malloc_usable_size(block) < made;
  if (foreign) {
    ::operator delete(block);
    return;
  }
  // Its tail is poisoned; a mapped block's shadow must be clear before the
  // system has the pages back.
  UnpoisonBytes(block, made);
  if (ConnectionLives() && !cache.closed && big_block_reserve::Keep(block, made, &ReleaseBig)) {
    NoteUse();
    // The last connection ended meanwhile, its release perhaps before this
    // keep: nothing would look at the reserve again.
    if (!ConnectionLives()) big_block_reserve::ReleaseAll();
    return;
  }
  ReleaseBig(block, made);
}

}  // namespace

bool NewBlocksAreMallocs() { return OperatorNewIsMallocs(); }

std::size_t ClassSize(std::size_t size) {
  return size > kMaxPooledSize ? big_block_reserve::ClassSize(size) : kClasses[ClassIndex(size)].size;
}

QW_HOT_PATH void* Allocate(std::size_t size) {
  if (size > kMaxPooledSize) return AllocateBig(size);
  const std::size_t index = ClassIndex(size);
  const ClassInfo& info = kClasses[index];
  ThreadCache& c = cache;
  ThreadCache::PerClass& mine = c.classes[index];
  if (mine.free.count == 0 && !c.closed) {
    if (mine.spare.count != 0) {
      mine.free = mine.spare;
      mine.spare = {};
    } else if (TakeShared(index, mine.free)) {
      if (info.large) c.large_bytes += info.size;
      Register(c);
    }
  }
  if (mine.free.count == 0) {
    void* fresh = ::operator new(info.size);
    Poison(fresh, size, info.size);
    mine.last_out_inverted = Inverted(fresh);
    return fresh;
  }
  void* block = mine.free.head;
  if (info.large) c.large_bytes -= info.size;
  mine.last_out_inverted = Inverted(block);
  mine.free.head = Next(block);
  // The links go with the block: a caller that leaves them as they are
  // would hold the address of the block handed out next, which a leak
  // checker would then take as reachable through this one.
  Next(block) = nullptr;
  NextList(block) = nullptr;
  --mine.free.count;
  // Blocks come back from another thread, whose core last touched their
  // lines, and the caller writes a block right after taking it (a message's
  // bytes): ask for the next block's lines for writing now, so that their
  // transfer overlaps the caller's work instead of stalling its next
  // atomic operation, which waits for every earlier store.
  if (mine.free.count != 0) PrefetchBlock(mine.free.head, info.size);
  UnpoisonBytes(block, size);
  Poison(block, size, info.size);
  return block;
}

QW_HOT_PATH void Deallocate(void* block, std::size_t size) {
  if (block == nullptr) return;
  if (size > kMaxPooledSize) {
    DeallocateBig(block, size);
    return;
  }
  const std::size_t index = ClassIndex(size);
  const ClassInfo& info = kClasses[index];
  ThreadCache& c = cache;
  ThreadCache::PerClass& mine = c.classes[index];
  // A block smaller than its class (another origin, or a wrong size) must
  // never be handed out for the class again. The system is asked only for
  // blocks this thread did not just hand out for the class: its answer
  // reads the header of the next block in memory, often a line another
  // core holds.
  const bool handed_out_here = Inverted(block) == mine.last_out_inverted;
  if (handed_out_here) mine.last_out_inverted = 0;
  if (c.closed ||
      (!handed_out_here && OperatorNewIsMallocs() && malloc_usable_size(block) < info.size)) {
    UnpoisonBytes(block, size);
    ::operator delete(block);
    return;
  }
  Register(c);
  if (info.large) {
    KeepLarge(c, index, block);
    return;
  }
  if (mine.free.count == info.batch) {
    if (mine.spare.count != 0) GiveShared(index, mine.spare);
    mine.spare = mine.free;
    mine.free = {};
  }
  ClearForLeakCheck(block, info.size);
  UnpoisonBytes(block, kLinkBytes);
  Next(block) = mine.free.head;
  Poison(block, kLinkBytes, info.size);
  mine.free.head = block;
  ++mine.free.count;
}

void ReleaseThreadCache() { ReleaseLists(cache); }

void ReleaseSharedStock() {
  for (std::size_t i = 0; i < kClassCount; ++i) {
    Shared& s = shared[i];
    void* lists;
    {
      std::lock_guard lock(s.mutex);
      lists = s.lists;
      s.lists = nullptr;
      CountShared(i, s.count * kClasses[i].batch, false);
      s.count = 0;
    }
    while (lists != nullptr) {
      List list{lists, kClasses[i].batch};
      lists = NextList(lists);
      ReleaseList(list, kClasses[i].size);
    }
  }
}

namespace {

// Schema roots (connections are counted above). Those made while a
// connection lives are counted per thread: a root is made and destroyed
// per message, often on two threads, and one word for all of them was a
// line every root moved between cores. A root made on one thread and
// destroyed on another counts +1 on the first and -1 on the second; they
// are the sum over every thread, and those of threads that ended. Those
// made without a connection (a schema-only program) are counted in one
// word, whose drop to zero says when to look at the rest.
// Roots made while no connection lived.
LoneAtomic<std::size_t> shared_roots;
std::mutex release_mutex;

struct RootCount {
  // Written by its thread alone; read by the thread that sums. A root's
  // end is a plain store where the system offers a process-wide barrier,
  // else a locked instruction on the thread's own line (see LiveRoots).
  std::atomic<std::int64_t> count{0};
  RootCount* next = nullptr;
  RootCount* previous = nullptr;
  bool listed = false;
  bool closed = false;
};
// Constant-initialised: no first-use check on every root.
constinit thread_local RootCount root_count;
std::mutex roots_mutex;
RootCount* root_counts = nullptr;
std::atomic<std::int64_t> ended_threads_roots{0};

void CloseRootCount(void* /*value*/) {
  std::lock_guard lock(roots_mutex);
  RootCount& r = root_count;
  if (r.previous != nullptr) {
    r.previous->next = r.next;
  } else {
    root_counts = r.next;
  }
  if (r.next != nullptr) r.next->previous = r.previous;
  ended_threads_roots.fetch_add(r.count.load(std::memory_order_relaxed), std::memory_order_seq_cst);
  r.count.store(0, std::memory_order_relaxed);
  r.listed = false;
  r.closed = true;
}

pthread_key_t RootCountKey() {
  static const pthread_key_t key = [] {
    pthread_key_t made{};
    if (pthread_key_create(&made, &CloseRootCount) != 0) std::abort();
    return made;
  }();
  return key;
}

// The thread's first root, or one destroyed late in the thread's end,
// after its count was folded into the ended threads' (false: counted
// there). Out of line, so that the per-root path stays a few instructions.
[[gnu::noinline]] bool ListRootCount(RootCount& r, std::int64_t change) {
  if (r.closed) {
    ended_threads_roots.fetch_add(change, std::memory_order_seq_cst);
    return false;
  }
  std::lock_guard lock(roots_mutex);
  r.next = root_counts;
  r.previous = nullptr;
  if (root_counts != nullptr) root_counts->previous = &r;
  root_counts = &r;
  r.listed = true;
  pthread_setspecific(RootCountKey(), &r);
  return true;
}

void CountRoot(std::int64_t change) {
  RootCount& r = root_count;
  if (!r.listed && !ListRootCount(r, change)) [[unlikely]] return;
  const std::int64_t count = r.count.load(std::memory_order_relaxed) + change;
  if (change > 0) {
    r.count.store(count, std::memory_order_relaxed);
  } else if (process_barrier::Available()) {
    // Ordered before the caller's next load by RemoveUser's barrier.
    r.count.store(count, std::memory_order_relaxed);
    process_barrier::Light();
  } else {
    r.count.fetch_add(change, std::memory_order_seq_cst);
  }
}

// The roots counted per thread. Each thread's count is read at a
// different moment, so while roots come and go on other threads the sum
// may miss one; that only costs a release of blocks no one holds (the
// caller holds release_mutex, so of two threads destroying the last two
// roots at once, the second sees both).
//
// The last root and the last connection may end together: RemoveRoot
// writes its count and then reads the connection count; RemoveUser writes
// the connection count, then releases what every thread kept, and a root
// that ends later reads the other threads' counts. With a plain store a
// root's end could read the old connection count (so leave the release to
// RemoveUser) while its count, still in its core's buffer, is not seen by
// the root that ends last. RemoveUser, which is rare, makes every thread
// pass a full barrier between its write and its release
// (process_barrier.h), so a root's end needs none of its own; where the
// system cannot, the root's end is a locked instruction and all the steps
// are sequentially consistent.
std::int64_t LiveRoots() {
  std::lock_guard lock(roots_mutex);
  std::int64_t sum = ended_threads_roots.load(std::memory_order_seq_cst);
  for (RootCount* r = root_counts; r != nullptr; r = r->next) {
    sum += r->count.load(std::memory_order_seq_cst);
  }
  return sum;
}

// The one release of what the pool keeps for reuse and no one uses: the
// shared stock, the reserve of big blocks and the large slabs of every
// thread, save `large_kept_here` bytes of the calling thread's newest.
// A live root holds only its own blocks, so none of these. Under
// release_mutex.
void ReleaseKept(std::size_t large_kept_here) {
  if (shared_bytes.load(std::memory_order_relaxed) != 0) ReleaseSharedStock();
  big_block_reserve::ReleaseAll();
  slab_cache::ReleaseAllLarge(large_kept_here);
}

// The last root ended with no connection: when no root lives either, what
// is kept goes back (a program that destroyed its last root may idle from
// then on, and nothing would release it later), save a few large slabs on
// the calling thread for its next root: a program that reads one reply of
// some MiB after another, with no other root alive, faulted all of their
// pages in again for each. A schema-only program drops to zero at every
// root it makes alone, so its thread's lists stay for the next.
void ReleaseAfterLastRoot() {
  // Mostly nothing kept beyond what may stay: a load or three.
  if (shared_bytes.load(std::memory_order_relaxed) == 0 &&
      !slab_cache::LargeKeptBeyond(kLargeKeptAfterLastRoot) &&
      big_block_reserve::KeptBlocks() == 0) {
    return;
  }
  std::lock_guard lock(release_mutex);
  if (connections.value.load(std::memory_order_seq_cst) != 0 ||
      shared_roots.value.load(std::memory_order_seq_cst) != 0 || LiveRoots() != 0) {
    return;
  }
  ReleaseKept(kLargeKeptAfterLastRoot);
}

}  // namespace

void AddUser() {
  // Asked before the first root is counted per thread, so that a root's
  // end and RemoveUser agree on the barrier.
  static_cast<void>(process_barrier::Available());
  connections.value.fetch_add(1, std::memory_order_relaxed);
}

// The last connection's end gives back all that is kept for reuse, whether
// roots live or not: a host that keeps a root made before connecting may
// make no further call that would look.
void RemoveUser() {
  if (connections.value.fetch_sub(1, std::memory_order_seq_cst) != 1) return;
  if (process_barrier::Available()) process_barrier::Heavy();
  {
    std::lock_guard lock(release_mutex);
    // A connection that came meanwhile keeps it all.
    if (connections.value.load(std::memory_order_seq_cst) != 0) return;
    ReleaseKept(0);
  }
  ReleaseThreadCache();
  slab_cache::ReleaseAll();
  // glibc keeps freed pages in its arenas; they go back to the system too.
  if (OperatorNewIsMallocs()) malloc_trim(0);
}

QW_HOT_PATH bool AddRoot() {
  if (connections.value.load(std::memory_order_relaxed) != 0) {
    CountRoot(1);
    return true;
  }
  shared_roots.value.fetch_add(1, std::memory_order_relaxed);
  return false;
}

// While a connection lives, a root's end costs a store to the thread's own
// line and a load of a line no root writes, with no locked instruction: a
// locked one drains the core's store buffer, which after a root's clean-up
// cost about a tenth of a sending thread's time. LiveRoots says why that
// is enough.
QW_HOT_PATH void RemoveRoot(bool counted_per_thread) {
  if (counted_per_thread) {
    CountRoot(-1);
    // Made while a connection lived, destroyed after the last one went.
    if (connections.value.load(std::memory_order_seq_cst) == 0) ReleaseAfterLastRoot();
    return;
  }
  if (shared_roots.value.fetch_sub(1, std::memory_order_seq_cst) == 1 &&
      connections.value.load(std::memory_order_seq_cst) == 0) {
    ReleaseAfterLastRoot();
  }
}

void ReleaseIdle() {
  // While nothing is kept beyond the base bound: a load or two.
  if (shared_bytes.load(std::memory_order_relaxed) <= kSharedBytesTotal &&
      big_block_reserve::KeptBlocks() == 0) {
    return;
  }
  static std::atomic<std::int64_t> last_sweep_ms{0};
  const std::int64_t now = shunt::GetCurrentTimeMs();
  if (now - last_use_ms.value.load(std::memory_order_relaxed) < kIdleMillis) return;
  // One thread sweeps per idle period.
  std::int64_t last = last_sweep_ms.load(std::memory_order_relaxed);
  if (now - last < kIdleMillis ||
      !last_sweep_ms.compare_exchange_strong(last, now, std::memory_order_relaxed)) {
    return;
  }
  ReleaseSharedStock();
  big_block_reserve::ReleaseAll();
}

std::size_t SharedBytes() { return shared_bytes.load(std::memory_order_relaxed); }

}  // namespace quendalith::thread_caching_pool
