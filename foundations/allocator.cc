#include "foundations/allocator.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <new>

#include "foundations/slab_cache.h"
#include "foundations/thread_caching_pool.h"
#include "quendalith/c_worker.h"

namespace quendalith {
namespace {

// Blocks are recycled per thread (thread_caching_pool.h): memory that one
// thread allocates and another frees would otherwise take glibc's arena
// lock on both sides. The process's malloc is left as it is.
void* DefaultAllocate(std::size_t size, void* /*state*/) {
  return thread_caching_pool::Allocate(size);
}

void DefaultDelete(void* pointer, std::size_t size, void* /*state*/) {
  thread_caching_pool::Deallocate(pointer, size);
}

constexpr std::size_t kMaxCStyleSize =
    std::numeric_limits<std::size_t>::max() - Allocator::kHeaderSize;

void* StoreHeader(void* block, std::size_t size) {
  std::memcpy(block, &size, sizeof size);
  return static_cast<unsigned char*>(block) + Allocator::kHeaderSize;
}

unsigned char* BlockOf(void* pointer) {
  return static_cast<unsigned char*>(pointer) - Allocator::kHeaderSize;
}

std::size_t SizeOf(void* pointer) {
  std::size_t size;
  std::memcpy(&size, BlockOf(pointer), sizeof size);
  return size;
}

// Scratch arrays are read and written at random: with 4 KiB pages, one of
// some MiB misses the TLB on nearly every access, and each of its pages
// faults in on its own, as do a long reply's fresh root slabs (a thread
// keeps only so many for its next reply). Huge pages where the system
// grants them on request (a hint: nothing changes where it does not).
void AskForHugePages(void* block, std::size_t size) {
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  const auto begin = (reinterpret_cast<std::uintptr_t>(block) + kHuge - 1) & ~(kHuge - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(block) + size) & ~(kHuge - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace

Allocator::UnderlyingAllocator* GetUnderlyingAllocator() {
  static Allocator::UnderlyingAllocator underlying{&DefaultAllocate, &DefaultDelete, nullptr};
  return &underlying;
}

void Allocator::SetUnderlyingAllocator(UnderlyingAllocator underlying) {
  *GetUnderlyingAllocator() = underlying;
}

void* Allocator::Allocate(std::size_t size) {
  auto* u = GetUnderlyingAllocator();
  return u->allocate(size, u->state);
}

void Allocator::Deallocate(void* pointer, std::size_t size) {
  auto* u = GetUnderlyingAllocator();
  u->deallocate(pointer, size, u->state);
}

void* Allocator::Malloc(std::size_t size) {
  // size + 16 would wrap and hand out an undersized block.
  if (size > kMaxCStyleSize) return nullptr;
  void* block = Allocate(size + kHeaderSize);
  if (block == nullptr) return nullptr;
  return StoreHeader(block, size);
}

void* Allocator::Calloc(std::size_t count, std::size_t element_size) {
  if (element_size != 0 && count > std::numeric_limits<std::size_t>::max() / element_size) {
    return nullptr;
  }
  const std::size_t total = count * element_size;
  void* payload = Malloc(total);
  if (payload != nullptr) std::memset(payload, 0, total);
  return payload;
}

void* Allocator::Realloc(void* pointer, std::size_t new_size) {
  if (pointer == nullptr) return Malloc(new_size);
  const std::size_t old_size = SizeOf(pointer);
  if (new_size == old_size) return pointer;
  void* fresh = Malloc(new_size);
  if (fresh == nullptr) return nullptr;  // the old block stays as it was
  std::memcpy(fresh, pointer, old_size < new_size ? old_size : new_size);
  Deallocate(BlockOf(pointer), old_size + kHeaderSize);
  return fresh;
}

void Allocator::Free(void* pointer) {
  if (pointer == nullptr) return;
  Deallocate(BlockOf(pointer), SizeOf(pointer) + kHeaderSize);
}

// Root slabs of the default allocator above the pool's sizes are recycled
// per thread (see slab_cache.h); a host allocator sees every call. Smaller
// slabs go straight to the pool, which recycles them per thread already: a
// slab kept here by a thread that never makes roots (the user's, freeing
// received ops) would only be pushed out later, its lines cold by then.
// Every root call of the thread also looks whether its large blocks were
// left idle, so a thread that goes on with small roots only gives them back.
void* Allocator::AllocateStateful(std::size_t size, void* /*user*/) {
  auto* u = GetUnderlyingAllocator();
  if (u->allocate == &DefaultAllocate) {
    if (size > thread_caching_pool::kMaxPooledSize) {
      if (void* block = slab_cache::Take(size)) return block;
      void* block = u->allocate(size, u->state);
      if (block != nullptr) {
        slab_cache::Made(size);
        if (size >= slab_cache::kMinLargeBlockSize) AskForHugePages(block, size);
      }
      return block;
    }
    slab_cache::ReleaseIdle();
  }
  return u->allocate(size, u->state);
}

void Allocator::DeallocateStateful(void* pointer, std::size_t size, void* /*user*/) {
  auto* u = GetUnderlyingAllocator();
  if (u->deallocate == &DefaultDelete) {
    if (size > thread_caching_pool::kMaxPooledSize) {
      if (slab_cache::Keep(pointer, size, &DefaultDelete)) return;
    } else {
      slab_cache::ReleaseIdle();
    }
  }
  u->deallocate(pointer, size, u->state);
}

// As the root callbacks, in size classes so that calls on inputs of nearby
// sizes meet the same blocks.
void* Allocator::AllocateScratch(std::size_t size) {
  auto* u = GetUnderlyingAllocator();
  if (u->allocate == &DefaultAllocate) {
    if (size > thread_caching_pool::kMaxPooledSize) {
      size = slab_cache::LargeClassSize(size);
      if (void* block = slab_cache::Take(size)) return block;
      void* block = u->allocate(size, u->state);
      if (block != nullptr) {
        slab_cache::Made(size);
        AskForHugePages(block, size);
      }
      return block;
    }
    slab_cache::ReleaseIdle();
  }
  return u->allocate(size, u->state);
}

void Allocator::DeallocateScratch(void* pointer, std::size_t size) {
  auto* u = GetUnderlyingAllocator();
  if (u->deallocate == &DefaultDelete) {
    if (size > thread_caching_pool::kMaxPooledSize) {
      size = slab_cache::LargeClassSize(size);
      if (slab_cache::Keep(pointer, size, &DefaultDelete)) return;
    } else {
      slab_cache::ReleaseIdle();
    }
  }
  u->deallocate(pointer, size, u->state);
}

}  // namespace quendalith
