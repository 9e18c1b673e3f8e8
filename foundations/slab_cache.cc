#include "foundations/slab_cache.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <type_traits>

#include <pthread.h>

#include "foundations/address_sanitizer.h"
#include "foundations/coarse_steady_clock.h"
#include "foundations/eighth_size_class.h"

namespace quendalith::slab_cache {
namespace {

// Kept blocks are poisoned (PoisonBytes), so a use after its root was
// destroyed is still caught by AddressSanitizer.

// Under a leak checker, a kept block is cleared: what its last root left in
// it (the address of a block since handed out again) would hide that block
// if the host lost it.
void ClearForLeakCheck(void* block, std::size_t size) {
  if (!LeakCheckerPresent()) return;
  UnpoisonBytes(block, size);
  std::memset(block, 0, size);
}

constexpr int kEntries = 16;
// Enough for a reply at the bound in slabs of 16 MiB and a few larger ones.
constexpr int kLargeEntries = 64;

struct Entry {
  void* block;
  std::size_t size;
  ReleaseFn release;
};

// Trivially destructible, so it stays usable while other thread-local
// objects are destroyed (a root freed from a destructor late in the
// thread's end); `closed` then sends every block straight back.
struct Cache {
  Entry entries[kEntries];
  int count;
  std::size_t bytes;
  bool closed;
  // The large blocks, which ReleaseAllLarge empties from any thread: under
  // `large_mutex`; `large_count` is also read without it by the owner.
  std::mutex large_mutex;
  Entry large[kLargeEntries];  // oldest first
  std::atomic<int> large_count;
  std::size_t large_bytes;
  // When a large block was last kept or taken (written by the owner, read
  // by any thread looking for idle blocks).
  std::atomic<std::int64_t> large_used_ms;
  // The owner's alone: the large bytes out now and the most out at once
  // since none were.
  std::size_t large_out;
  std::size_t large_peak;
  // The threads keeping large blocks, under `registry_mutex`.
  Cache* next;
  Cache* previous;
  bool listed;
  bool registered;  // the release at thread end is set up
};
static_assert(std::is_trivially_destructible_v<Cache>);
thread_local Cache cache;

std::mutex registry_mutex;
Cache* registry = nullptr;
// Large bytes kept by all threads, so that ReleaseAllLarge costs a load
// when there are none.
std::atomic<std::size_t> all_large_bytes{0};
// When a thread last looked for other threads' idle large blocks.
std::atomic<std::int64_t> last_sweep_ms{0};

// Releases the entry's block and empties the entry: a slot left holding the
// address would hide from a leak check the block the system hands out
// there next, if the host lost it.
void ReleaseEntry(Entry& e) {
  const Entry released = e;
  e = {};
  UnpoisonBytes(released.block, released.size);
  released.release(released.block, released.size, nullptr);
}

// Removes entry `i` of `count`, the later ones moving up; the slot left at
// the end is emptied, for the reason above.
void RemoveEntry(Entry* entries, int i, int count) {
  for (int j = i + 1; j < count; ++j) entries[j - 1] = entries[j];
  entries[count - 1] = {};
}

void ReleaseEntries() {
  while (cache.count > 0) ReleaseEntry(cache.entries[--cache.count]);
  cache.bytes = 0;
}

// Under the cache's large_mutex.
void ReleaseLarge(Cache& c) {
  int n = c.large_count.load(std::memory_order_relaxed);
  while (n > 0) ReleaseEntry(c.large[--n]);
  c.large_count.store(0, std::memory_order_relaxed);
  all_large_bytes.fetch_sub(c.large_bytes, std::memory_order_relaxed);
  c.large_bytes = 0;
}

void ReleaseOldestLarge(Cache& c) {
  c.large_bytes -= c.large[0].size;
  all_large_bytes.fetch_sub(c.large[0].size, std::memory_order_relaxed);
  ReleaseEntry(c.large[0]);
  const int n = c.large_count.load(std::memory_order_relaxed);
  RemoveEntry(c.large, 0, n);
  c.large_count.store(n - 1, std::memory_order_relaxed);
}

// Owner only; `listed` changes on the owner alone, so it reads it unlocked.
void List(Cache& c) {
  if (c.listed) return;
  std::lock_guard lock(registry_mutex);
  c.next = registry;
  c.previous = nullptr;
  if (registry != nullptr) registry->previous = &c;
  registry = &c;
  c.listed = true;
}

void Unlist(Cache& c) {
  std::lock_guard lock(registry_mutex);
  if (!c.listed) return;
  if (c.previous != nullptr) {
    c.previous->next = c.next;
  } else {
    registry = c.next;
  }
  if (c.next != nullptr) c.next->previous = c.previous;
  c.listed = false;
}

// Empties the cache when its thread ends, through a thread-specific key set
// on the thread's first keep: a thread_local object with a destructor would
// have glibc register it on first touch, and glibc ends the process when
// that registration finds no memory. The key's destructor runs after the
// thread's thread_local objects are destroyed.
void CloseCache(void* /*value*/) {
  Unlist(cache);
  ReleaseEntries();
  std::lock_guard lock(cache.large_mutex);
  ReleaseLarge(cache);
  cache.closed = true;
}

struct CloserKey {
  pthread_key_t key{};
  bool made = false;
};

const CloserKey& Closer() {
  static const CloserKey closer = [] {
    CloserKey made;
    made.made = pthread_key_create(&made.key, &CloseCache) == 0;
    return made;
  }();
  return closer;
}

// Whether the release at thread end is set up; false when it cannot be
// (then the thread keeps nothing).
bool RegisterCloser() {
  if (cache.registered) return true;
  const CloserKey& closer = Closer();
  // Any non-null value: the key's destructor runs only for those.
  if (!closer.made || pthread_setspecific(closer.key, &cache) != 0) return false;
  cache.registered = true;
  return true;
}

std::size_t Bound(const Cache& c) {
  return std::min(kMaxThreadLargeBytes, kLargeInUseMultiple * c.large_peak);
}

void CountOut(std::size_t size) {
  cache.large_out += size;
  cache.large_peak = std::max(cache.large_peak, cache.large_out);
}

// The kept block to resize to `size` when none has it exactly: the
// smallest up to twice as long (cutting its tail costs the least), else the
// longest down to half as long; -1 when none.
int Nearest(const Cache& c, int n, std::size_t size, ReleaseFn release) {
  int longer = -1;
  int shorter = -1;
  for (int i = 0; i < n; ++i) {
    const Entry& e = c.large[i];
    if (e.release != release) continue;
    if (e.size > size) {
      if (e.size / 2 <= size && (longer < 0 || e.size < c.large[longer].size)) longer = i;
    } else if (e.size >= size / 2 && (shorter < 0 || e.size > c.large[shorter].size)) {
      shorter = i;
    }
  }
  return longer >= 0 ? longer : shorter;
}

void* TakeLarge(std::size_t size, ReleaseFn release, ResizeFn resize) {
  if (cache.large_count.load(std::memory_order_relaxed) == 0) return nullptr;
  Entry taken;
  {
    std::lock_guard lock(cache.large_mutex);
    const int n = cache.large_count.load(std::memory_order_relaxed);
    // The newest first: its pages were touched last.
    int found = -1;
    for (int i = n - 1; i >= 0 && found < 0; --i) {
      if (cache.large[i].size == size) found = i;
    }
    if (found < 0 && resize != nullptr) found = Nearest(cache, n, size, release);
    if (found < 0) return nullptr;
    taken = cache.large[found];
    RemoveEntry(cache.large, found, n);
    cache.large_count.store(n - 1, std::memory_order_relaxed);
    cache.large_bytes -= taken.size;
    all_large_bytes.fetch_sub(taken.size, std::memory_order_relaxed);
    cache.large_used_ms.store(shunt::GetCurrentTimeMs(), std::memory_order_relaxed);
  }
  UnpoisonBytes(taken.block, taken.size);
  void* block = taken.block;
  // Resized outside the lock: the system calls take a while.
  if (taken.size != size) {
    block = resize(taken.block, taken.size, size);
    if (block == nullptr) {
      taken.release(taken.block, taken.size, nullptr);
      return nullptr;
    }
  }
  CountOut(size);
  return block;
}

bool KeepLarge(void* block, std::size_t size, ReleaseFn release) {
  // Blocks freed here that another thread made count as none out.
  cache.large_out = size < cache.large_out ? cache.large_out - size : 0;
  const std::size_t bound = Bound(cache);
  // The thread freed the last it had out: its next roots set a new bound.
  if (cache.large_out == 0) cache.large_peak = 0;
  if (size > bound || !RegisterCloser()) return false;
  List(cache);
  std::lock_guard lock(cache.large_mutex);
  while (cache.large_count.load(std::memory_order_relaxed) == kLargeEntries ||
         size > bound - std::min(bound, cache.large_bytes)) {
    ReleaseOldestLarge(cache);
  }
  const int n = cache.large_count.load(std::memory_order_relaxed);
  cache.large[n] = Entry{block, size, release};
  cache.large_count.store(n + 1, std::memory_order_relaxed);
  cache.large_bytes += size;
  all_large_bytes.fetch_add(size, std::memory_order_relaxed);
  ClearForLeakCheck(block, size);
  PoisonBytes(block, size);
  // Stamped once the block is ready: clearing some MiB under a leak
  // checker on a busy machine could otherwise take the block past its
  // idle time before anyone could take it.
  cache.large_used_ms.store(shunt::GetCurrentTimeMs(), std::memory_order_relaxed);
  return true;
}

// Releases the block kept longest, so sizes a thread stopped asking for
// make room for the ones it asks for now.
void ReleaseOldest() {
  cache.bytes -= cache.entries[0].size;
  ReleaseEntry(cache.entries[0]);
  RemoveEntry(cache.entries, 0, cache.count);
  --cache.count;
}

}  // namespace

std::size_t LargeClassSize(std::size_t size) {
  return size < kMinLargeBlockSize ? size : EighthSizeClass(size);
}

void* Take(std::size_t size) {
  ReleaseIdle();
  if (size >= kMinLargeBlockSize) return TakeLarge(size, nullptr, nullptr);
  for (int i = cache.count - 1; i >= 0; --i) {
    if (cache.entries[i].size != size) continue;
    void* block = cache.entries[i].block;
    RemoveEntry(cache.entries, i, cache.count);
    --cache.count;
    cache.bytes -= size;
    UnpoisonBytes(block, size);
    return block;
  }
  return nullptr;
}

void* TakeNearest(std::size_t size, ReleaseFn release, ResizeFn resize) {
  if (size < kMinLargeBlockSize) return Take(size);
  ReleaseIdle();
  return TakeLarge(size, release, resize);
}

void Made(std::size_t size) {
  if (size >= kMinLargeBlockSize) CountOut(size);
}

bool Keep(void* block, std::size_t size, ReleaseFn release) {
  ReleaseIdle();
  if (size >= kMinLargeBlockSize) return !cache.closed && KeepLarge(block, size, release);
  if (cache.closed || !RegisterCloser()) return false;
  while (cache.count == kEntries || size > kMaxThreadBytes - cache.bytes) ReleaseOldest();
  cache.entries[cache.count++] = Entry{block, size, release};
  cache.bytes += size;
  ClearForLeakCheck(block, size);
  PoisonBytes(block, size);
  return true;
}

void ReleaseIdle() {
  // What no thread keeps costs a load: the common case of small roots.
  if (all_large_bytes.load(std::memory_order_relaxed) == 0) return;
  const std::int64_t now = shunt::GetCurrentTimeMs();
  if (cache.large_count.load(std::memory_order_relaxed) != 0 &&
      now - cache.large_used_ms.load(std::memory_order_relaxed) >= kLargeIdleMillis) {
    std::lock_guard lock(cache.large_mutex);
    ReleaseLarge(cache);
  }
  // Threads that stopped making roots never look at their own blocks
  // again: any thread that still makes them releases theirs, at most
  // once per idle period.
  std::int64_t last = last_sweep_ms.load(std::memory_order_relaxed);
  if (now - last < kLargeIdleMillis ||
      !last_sweep_ms.compare_exchange_strong(last, now, std::memory_order_relaxed)) {
    return;
  }
  std::lock_guard registry_lock(registry_mutex);
  for (Cache* c = registry; c != nullptr; c = c->next) {
    if (c->large_count.load(std::memory_order_relaxed) == 0) continue;
    std::lock_guard lock(c->large_mutex);
    if (now - c->large_used_ms.load(std::memory_order_relaxed) >= kLargeIdleMillis) {
      ReleaseLarge(*c);
    }
  }
}

void ReleaseAll() {
  ReleaseEntries();
  std::lock_guard lock(cache.large_mutex);
  ReleaseLarge(cache);
}

void ReleaseAllLarge(std::size_t keep_here) {
  if (all_large_bytes.load(std::memory_order_relaxed) == 0) return;
  std::lock_guard registry_lock(registry_mutex);
  for (Cache* c = registry; c != nullptr; c = c->next) {
    std::lock_guard lock(c->large_mutex);
    if (c != &cache) {
      ReleaseLarge(*c);
      continue;
    }
    while (c->large_bytes > keep_here) ReleaseOldestLarge(*c);
  }
}

bool AnyLargeKept() { return all_large_bytes.load(std::memory_order_relaxed) != 0; }

bool LargeKeptBeyond(std::size_t bytes) {
  return all_large_bytes.load(std::memory_order_relaxed) > bytes;
}

std::size_t LargeBytesKept() {
  std::lock_guard lock(cache.large_mutex);
  return cache.large_bytes;
}

std::size_t LargeBound() { return Bound(cache); }

}  // namespace quendalith::slab_cache
