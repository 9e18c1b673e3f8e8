#include "foundations/allocator.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <new>

#include "foundations/hot_path.h"
#include "foundations/mapped_blocks.h"
#include "foundations/slab_cache.h"
#include "foundations/thread_caching_pool.h"
#include "quendalith/c_worker.h"

namespace quendalith {
namespace {

// Refusals of the calling thread (RefusedOnThisThread). Trivially
// destructible and constant-initialised: no guard on access and no
// thread-exit hook, also on threads the host made.
constinit thread_local std::uint64_t refused_here = 0;

[[gnu::cold, gnu::noinline]] void NoteRefused() { ++refused_here; }

QW_HOT_PATH inline void* Counted(void* block) {
  if (block == nullptr) [[unlikely]] NoteRefused();
  return block;
}

// Blocks are recycled per thread (thread_caching_pool.h): memory that one
// thread allocates and another frees would otherwise take glibc's arena
// lock on both sides. The process's malloc is left as it is.
// The pool throws when the system has no memory left: counted as a refusal
// too.
QW_HOT_PATH void* DefaultAllocate(std::size_t size, void* /*state*/) {
  try {
    return thread_caching_pool::Allocate(size);
  } catch (const std::bad_alloc&) {
    NoteRefused();
    throw;
  }
}

QW_HOT_PATH void DefaultDelete(void* pointer, std::size_t size, void* /*state*/) {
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

// Blocks of some MiB (a long reply's root slabs, a call's scratch arrays)
// start on a huge page boundary and, from mapped_blocks::HugePagesFrom()
// up, ask for huge pages where whole ones fit (a hint: nothing changes
// where the system does not grant them). A page new to the process can
// cost far more at first write where the system maps it on its own (some
// 15 µs per 4 KiB on a paravirtualised machine, against some 0.1 ms per
// huge page of 2 MiB). Scratch arrays are also read at random, where 4 KiB
// pages miss the TLB on nearly every access.
//
// They are mapped from the system (mapped_blocks.h). Where they cannot be
// (under a leak checker), such a block is taken from the default allocate
// function kHugePage bytes longer (the thread's cache keeps and bounds
// what was taken), and starts at the first boundary past a word, which
// keeps where the taken block starts.
constexpr std::size_t kHugePage = mapped_blocks::kHugePage;

bool Mapped(std::size_t size) {
  return size >= mapped_blocks::kMinMappedSize && mapped_blocks::Enabled();
}

std::size_t TakenSize(std::size_t size) {
  if (!mapped_blocks::AsksForHugePages(size) ||
      size > std::numeric_limits<std::size_t>::max() - kHugePage) {
    return size;
  }
  return size + kHugePage;
}

// `taken` (from operator new: aligned on 16 bytes) holds the boundary past
// its first word and `size` bytes from there.
void* PlaceOnHugePage(void* taken) {
  const auto start = reinterpret_cast<std::uintptr_t>(taken);
  const std::uintptr_t block = (start + sizeof(void*) + kHugePage - 1) & ~(kHugePage - 1);
  std::memcpy(reinterpret_cast<void*>(block - sizeof(void*)), &taken, sizeof taken);
  return reinterpret_cast<void*>(block);
}

void* TakenBlockOf(void* block) {
  void* taken;
  std::memcpy(&taken, static_cast<unsigned char*>(block) - sizeof(void*), sizeof taken);
  return taken;
}

void* AllocateMapped(std::size_t size) {
  if (void* kept = slab_cache::TakeNearest(size, &mapped_blocks::Release, &mapped_blocks::Resize)) {
    return kept;
  }
  void* block = mapped_blocks::Map(size);
  if (block != nullptr) slab_cache::Made(size);
  return block;
}

void* AllocateLarge(std::size_t size) {
  if (Mapped(size)) return AllocateMapped(size);
  const std::size_t taken_size = TakenSize(size);
  void* taken = slab_cache::Take(taken_size);
  if (taken == nullptr) {
    taken = DefaultAllocate(taken_size, nullptr);
    if (taken == nullptr) return nullptr;
    slab_cache::Made(taken_size);
    if (taken_size == size) return taken;
    void* block = PlaceOnHugePage(taken);
    madvise(block, size & ~(kHugePage - 1), MADV_HUGEPAGE);
    return block;
  }
  return taken_size == size ? taken : PlaceOnHugePage(taken);
}

// A block's size decides how it was made, the huge page choice aside:
// blocks are kept by the size they were taken with.
void DeallocateLarge(void* block, std::size_t size) {
  if (Mapped(size)) {
    if (!slab_cache::Keep(block, size, &mapped_blocks::Release)) mapped_blocks::Unmap(block, size);
    return;
  }
  const std::size_t taken_size = TakenSize(size);
  void* taken = taken_size == size ? block : TakenBlockOf(block);
  if (!slab_cache::Keep(taken, taken_size, &DefaultDelete)) DefaultDelete(taken, taken_size, nullptr);
}

}  // namespace

Allocator::UnderlyingAllocator* GetUnderlyingAllocator() {
  static Allocator::UnderlyingAllocator underlying{&DefaultAllocate, &DefaultDelete, nullptr};
  return &underlying;
}

void Allocator::SetUnderlyingAllocator(UnderlyingAllocator underlying) {
  *GetUnderlyingAllocator() = underlying;
}

QW_HOT_PATH void* Allocator::Allocate(std::size_t size) {
  auto* u = GetUnderlyingAllocator();
  return Counted(u->allocate(size, u->state));
}

QW_HOT_PATH void Allocator::Deallocate(void* pointer, std::size_t size) {
  auto* u = GetUnderlyingAllocator();
  u->deallocate(pointer, size, u->state);
}

QW_HOT_PATH void* Allocator::Malloc(std::size_t size) {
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

QW_HOT_PATH void Allocator::Free(void* pointer) {
  if (pointer == nullptr) return;
  Deallocate(BlockOf(pointer), SizeOf(pointer) + kHeaderSize);
}

// Root slabs of the default allocator above the pool's sizes are recycled
// per thread (see slab_cache.h), large ones made in size classes (a
// payload's slab fits it exactly, and payloads come in every length); a
// host allocator sees every call at the size asked. Smaller
// slabs go straight to the pool, which recycles them per thread already: a
// slab kept here by a thread that never makes roots (the user's, freeing
// received ops) would only be pushed out later, its lines cold by then.
// Every root call of the thread also looks whether its large blocks were
// left idle, so a thread that goes on with small roots only gives them back.
QW_HOT_PATH void* Allocator::AllocateStateful(std::size_t size, void* /*user*/) {
  auto* u = GetUnderlyingAllocator();
  if (u->allocate == &DefaultAllocate) {
    if (size > thread_caching_pool::kMaxPooledSize) {
      return Counted(AllocateLarge(slab_cache::LargeClassSize(size)));
    }
    slab_cache::ReleaseIdle();
  }
  return Counted(u->allocate(size, u->state));
}

QW_HOT_PATH void Allocator::DeallocateStateful(void* pointer, std::size_t size, void* /*user*/) {
  auto* u = GetUnderlyingAllocator();
  if (u->deallocate == &DefaultDelete) {
    if (size > thread_caching_pool::kMaxPooledSize) {
      DeallocateLarge(pointer, slab_cache::LargeClassSize(size));
      return;
    }
    slab_cache::ReleaseIdle();
  }
  u->deallocate(pointer, size, u->state);
}

// As the root callbacks, in size classes so that calls on inputs of nearby
// sizes meet the same blocks.
void* Allocator::AllocateScratch(std::size_t size) {
  auto* u = GetUnderlyingAllocator();
  if (u->allocate == &DefaultAllocate) {
    if (size > thread_caching_pool::kMaxPooledSize) {
      return Counted(AllocateLarge(slab_cache::LargeClassSize(size)));
    }
    slab_cache::ReleaseIdle();
  }
  return Counted(u->allocate(size, u->state));
}

void Allocator::DeallocateScratch(void* pointer, std::size_t size) {
  auto* u = GetUnderlyingAllocator();
  if (u->deallocate == &DefaultDelete) {
    if (size > thread_caching_pool::kMaxPooledSize) {
      DeallocateLarge(pointer, slab_cache::LargeClassSize(size));
      return;
    }
    slab_cache::ReleaseIdle();
  }
  u->deallocate(pointer, size, u->state);
}

std::uint64_t Allocator::RefusedOnThisThread() { return refused_here; }

}  // namespace quendalith
