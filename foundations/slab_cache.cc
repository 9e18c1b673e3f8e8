#include "foundations/slab_cache.h"

#include <bit>
#include <cstdint>

#include "foundations/address_sanitizer.h"
#include "foundations/coarse_steady_clock.h"

namespace quendalith::slab_cache {
namespace {

// Kept blocks are poisoned, so a use after its root was destroyed is still
// caught by AddressSanitizer.
void Poison(void* block, std::size_t size) {
#ifdef QW_ADDRESS_SANITIZER
  ASAN_POISON_MEMORY_REGION(block, size);
#else
  (void)block;
  (void)size;
#endif
}

void Unpoison(void* block, std::size_t size) {
#ifdef QW_ADDRESS_SANITIZER
  ASAN_UNPOISON_MEMORY_REGION(block, size);
#else
  (void)block;
  (void)size;
#endif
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
  Entry large[kLargeEntries];  // oldest first
  int large_count;
  std::size_t large_bytes;
  std::int64_t large_used_ms;  // when a large block was last kept or taken
};
thread_local Cache cache;

void ReleaseEntry(const Entry& e) {
  Unpoison(e.block, e.size);
  e.release(e.block, e.size, nullptr);
}

void ReleaseEntries() {
  while (cache.count > 0) ReleaseEntry(cache.entries[--cache.count]);
  cache.bytes = 0;
}

void ReleaseLarge() {
  while (cache.large_count > 0) ReleaseEntry(cache.large[--cache.large_count]);
  cache.large_bytes = 0;
}

void ReleaseOldestLarge() {
  ReleaseEntry(cache.large[0]);
  cache.large_bytes -= cache.large[0].size;
  for (int i = 1; i < cache.large_count; ++i) cache.large[i - 1] = cache.large[i];
  --cache.large_count;
}

// Empties the cache when its thread ends. Constructed on the first Keep of
// each thread (thread-local objects with destructors are made lazily).
struct Closer {
  ~Closer() {
    ReleaseEntries();
    ReleaseLarge();
    cache.closed = true;
  }
};
thread_local Closer closer;

void* TakeLarge(std::size_t size) {
  // The newest first: its pages were touched last.
  for (int i = cache.large_count - 1; i >= 0; --i) {
    if (cache.large[i].size != size) continue;
    void* block = cache.large[i].block;
    for (int j = i + 1; j < cache.large_count; ++j) cache.large[j - 1] = cache.large[j];
    --cache.large_count;
    cache.large_bytes -= size;
    cache.large_used_ms = shunt::GetCurrentTimeMs();
    Unpoison(block, size);
    return block;
  }
  return nullptr;
}

bool KeepLarge(void* block, std::size_t size, ReleaseFn release) {
  if (size > kMaxThreadLargeBytes) return false;
  while (cache.large_count == kLargeEntries || size > kMaxThreadLargeBytes - cache.large_bytes) {
    ReleaseOldestLarge();
  }
  static_cast<void>(&closer);  // registers the release at thread end
  cache.large[cache.large_count++] = Entry{block, size, release};
  cache.large_bytes += size;
  cache.large_used_ms = shunt::GetCurrentTimeMs();
  Poison(block, size);
  return true;
}

// Releases the block kept longest, so sizes a thread stopped asking for
// make room for the ones it asks for now.
void ReleaseOldest() {
  ReleaseEntry(cache.entries[0]);
  cache.bytes -= cache.entries[0].size;
  for (int i = 1; i < cache.count; ++i) cache.entries[i - 1] = cache.entries[i];
  --cache.count;
}

}  // namespace

std::size_t LargeClassSize(std::size_t size) {
  if (size < kMinLargeBlockSize) return size;
  const std::size_t step = (std::bit_floor(size) >> 3) - 1;
  return size > SIZE_MAX - step ? size : (size + step) & ~step;
}

void* Take(std::size_t size) {
  ReleaseIdle();
  if (size >= kMinLargeBlockSize) return TakeLarge(size);
  for (int i = cache.count - 1; i >= 0; --i) {
    if (cache.entries[i].size != size) continue;
    void* block = cache.entries[i].block;
    for (int j = i + 1; j < cache.count; ++j) cache.entries[j - 1] = cache.entries[j];
    --cache.count;
    cache.bytes -= size;
    Unpoison(block, size);
    return block;
  }
  return nullptr;
}

bool Keep(void* block, std::size_t size, ReleaseFn release) {
  if (cache.closed) return false;
  ReleaseIdle();
  if (size >= kMinLargeBlockSize) return KeepLarge(block, size, release);
  if (size > kMaxBlockSize) return false;
  while (cache.count == kEntries || size > kMaxThreadBytes - cache.bytes) ReleaseOldest();
  static_cast<void>(&closer);  // registers the release at thread end
  cache.entries[cache.count++] = Entry{block, size, release};
  cache.bytes += size;
  Poison(block, size);
  return true;
}

void ReleaseIdle() {
  if (cache.large_count == 0) return;
  if (shunt::GetCurrentTimeMs() - cache.large_used_ms >= kLargeIdleMillis) ReleaseLarge();
}

void ReleaseAll() {
  ReleaseEntries();
  ReleaseLarge();
}

}  // namespace quendalith::slab_cache
