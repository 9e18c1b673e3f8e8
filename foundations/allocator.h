// The process-wide allocator: every byte the library allocates goes through
// one record of {allocate, deallocate, state} that the host may replace with
// Worker_Alpha_SetAllocator before its first other call.
//
// Four families, never mixed:
//  - Allocate/Deallocate: sized, for containers and owned objects;
//  - Malloc/Calloc/Realloc/Free: C-style with a 16-byte size header, for the
//    C libraries we link (OpenSSL, nghttp2, zlib, zstd, the queues);
//  - AllocateStateful/DeallocateStateful: the callbacks of schema roots;
//  - AllocateScratch/DeallocateScratch: large working memory of one call,
//    kept per thread like root slabs (the two share slab_cache.h).
//
// Thread rules: any thread may allocate concurrently; replacing the record
// while other threads allocate is not supported.
#ifndef QUENDALITH_FOUNDATIONS_ALLOCATOR_H_
#define QUENDALITH_FOUNDATIONS_ALLOCATOR_H_

#include <cstddef>
#include <cstdint>

namespace quendalith {

class Allocator {
 public:
  using AllocateFn = void* (*)(std::size_t size, void* state);
  using DeallocateFn = void (*)(void* pointer, std::size_t size, void* state);

  struct UnderlyingAllocator {
    AllocateFn allocate;
    DeallocateFn deallocate;
    void* state;
  };

  // Bytes in front of every C-style block; bytes 0-7 hold the requested size.
  static constexpr std::size_t kHeaderSize = 16;

  static void SetUnderlyingAllocator(UnderlyingAllocator underlying);

  // One indirect call each; null from a host function is passed on.
  static void* Allocate(std::size_t size);
  static void Deallocate(void* pointer, std::size_t size);

  // C-style entry points. Return null when the host returns null or when the
  // size plus the header would not fit in 64 bits.
  static void* Malloc(std::size_t size);
  static void* Calloc(std::size_t count, std::size_t element_size);
  static void* Realloc(void* pointer, std::size_t new_size);
  static void Free(void* pointer);

  // The callback pair of schema object roots; the user pointer is ignored.
  // With the default record, freed blocks are kept for reuse by the same
  // thread (slab_cache.h); a host record gets every call.
  static void* AllocateStateful(std::size_t size, void* user);
  static void DeallocateStateful(void* pointer, std::size_t size, void* user);

  // Working memory of one call that the thread is likely to want again at
  // its next (a diff's arrays). With the default record, blocks above the
  // pool's sizes are made in large size classes and kept per thread as root
  // slabs are; a host record gets every call, at the size asked. Free with
  // the size asked.
  static void* AllocateScratch(std::size_t size);
  static void DeallocateScratch(void* pointer, std::size_t size);

  // How many allocations of every family above were refused (null from the
  // host's function or the system) on the calling thread so far. Read
  // before and after code that reports failure without saying why (a
  // user's callback), it tells memory running out from other faults.
  static std::uint64_t RefusedOnThisThread();
};

// Initialised on first use to the default record: sized blocks recycled per
// thread (thread_caching_pool.h) over the global operator new/delete, large
// ones mapped from the system (mapped_blocks.h). The process's malloc is
// never replaced, nor its settings changed; a host record gets every call.
Allocator::UnderlyingAllocator* GetUnderlyingAllocator();

}  // namespace quendalith

#endif  // QUENDALITH_FOUNDATIONS_ALLOCATOR_H_
