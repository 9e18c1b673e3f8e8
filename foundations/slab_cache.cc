#include "foundations/slab_cache.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QW_SLAB_CACHE_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define QW_SLAB_CACHE_ASAN 1
#endif
#ifdef QW_SLAB_CACHE_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace quendalith::slab_cache {
namespace {

// Kept blocks are poisoned, so a use after its root was destroyed is still
// caught by AddressSanitizer.
void Poison(void* block, std::size_t size) {
#ifdef QW_SLAB_CACHE_ASAN
  ASAN_POISON_MEMORY_REGION(block, size);
#else
  (void)block;
  (void)size;
#endif
}

void Unpoison(void* block, std::size_t size) {
#ifdef QW_SLAB_CACHE_ASAN
  ASAN_UNPOISON_MEMORY_REGION(block, size);
#else
  (void)block;
  (void)size;
#endif
}

constexpr int kEntries = 16;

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
};
thread_local Cache cache;

void ReleaseEntries() {
  while (cache.count > 0) {
    const Entry& e = cache.entries[--cache.count];
    Unpoison(e.block, e.size);
    e.release(e.block, e.size, nullptr);
  }
  cache.bytes = 0;
}

// Empties the cache when its thread ends. Constructed on the first Keep of
// each thread (thread-local objects with destructors are made lazily).
struct Closer {
  ~Closer() {
    ReleaseEntries();
    cache.closed = true;
  }
};
thread_local Closer closer;

}  // namespace

void* Take(std::size_t size) {
  for (int i = cache.count - 1; i >= 0; --i) {
    if (cache.entries[i].size != size) continue;
    void* block = cache.entries[i].block;
    cache.entries[i] = cache.entries[--cache.count];
    cache.bytes -= size;
    Unpoison(block, size);
    return block;
  }
  return nullptr;
}

bool Keep(void* block, std::size_t size, ReleaseFn release) {
  if (cache.closed || size > kMaxBlockSize || cache.count == kEntries ||
      size > kMaxThreadBytes - cache.bytes) {
    return false;
  }
  static_cast<void>(&closer);  // registers the release at thread end
  cache.entries[cache.count++] = Entry{block, size, release};
  cache.bytes += size;
  Poison(block, size);
  return true;
}

void ReleaseAll() { ReleaseEntries(); }

}  // namespace quendalith::slab_cache
