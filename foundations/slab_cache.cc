#include "foundations/slab_cache.h"

#include "foundations/address_sanitizer.h"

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

void ReleaseEntry(const Entry& e) {
  Unpoison(e.block, e.size);
  e.release(e.block, e.size, nullptr);
}

void ReleaseEntries() {
  while (cache.count > 0) ReleaseEntry(cache.entries[--cache.count]);
  cache.bytes = 0;
}

// Releases the block kept longest, so sizes a thread stopped asking for
// make room for the ones it asks for now.
void ReleaseOldest() {
  ReleaseEntry(cache.entries[0]);
  cache.bytes -= cache.entries[0].size;
  for (int i = 1; i < cache.count; ++i) cache.entries[i - 1] = cache.entries[i];
  --cache.count;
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
    for (int j = i + 1; j < cache.count; ++j) cache.entries[j - 1] = cache.entries[j];
    --cache.count;
    cache.bytes -= size;
    Unpoison(block, size);
    return block;
  }
  return nullptr;
}

bool Keep(void* block, std::size_t size, ReleaseFn release) {
  if (cache.closed || size > kMaxBlockSize) return false;
  while (cache.count == kEntries || size > kMaxThreadBytes - cache.bytes) ReleaseOldest();
  static_cast<void>(&closer);  // registers the release at thread end
  cache.entries[cache.count++] = Entry{block, size, release};
  cache.bytes += size;
  Poison(block, size);
  return true;
}

void ReleaseAll() { ReleaseEntries(); }

}  // namespace quendalith::slab_cache
