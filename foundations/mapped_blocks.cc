#include "foundations/mapped_blocks.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>

#include "foundations/address_sanitizer.h"
#include "foundations/thread_caching_pool.h"

namespace quendalith::mapped_blocks {
namespace {

// ThreadSanitizer forgets what it saw at an address when the address is
// unmapped through munmap, which it watches, not through mremap, which
// moves pages away: a block mapped there later by another thread would
// seem to race with the first one's old accesses. Under it a block grows
// by a copy instead.
#if defined(__SANITIZE_THREAD__)
constexpr bool kMovesPages = false;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kMovesPages = false;
#else
constexpr bool kMovesPages = true;
#endif
#else
constexpr bool kMovesPages = true;
#endif

std::atomic<std::size_t> huge_pages_from{kHugePage};
std::atomic<std::size_t> live_blocks{0};
std::atomic<std::size_t> live_bytes{0};
std::atomic<std::size_t> calls{0};

std::size_t PageSize() {
  static const std::size_t page = [] {
    const long size = sysconf(_SC_PAGESIZE);
    return size > 0 ? static_cast<std::size_t>(size) : std::size_t{4096};
  }();
  return page;
}

// The length the system maps for `size`; zero when it would wrap.
std::size_t Length(std::size_t size) {
  const std::size_t page = PageSize();
  if (size > SIZE_MAX - page - kHugePage) return 0;
  return (size + page - 1) & ~(page - 1);
}

void* MapPages(std::size_t length) {
  void* pages = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return pages == MAP_FAILED ? nullptr : pages;
}

// The whole block, so that it stays one mapping the system can move
// (only aligned 2 MiB runs within it get huge pages).
void AdviseHugePages(void* block, std::size_t size, std::size_t length) {
  if (AsksForHugePages(size)) madvise(block, length, MADV_HUGEPAGE);
}

// `length` bytes from a fresh mapping, on a huge page boundary from
// kHugePage up.
void* MapAligned(std::size_t length) {
  if (length < kHugePage) return MapPages(length);
  // Room for a boundary within the first 2 MiB; what lies outside the
  // block goes back at once, so no address space is held past it.
  const std::size_t mapped = length + kHugePage - PageSize();
  void* pages = MapPages(mapped);
  if (pages == nullptr) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(pages);
  const std::uintptr_t aligned = (start + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t end = start + mapped;
  if (aligned != start) munmap(pages, aligned - start);
  if (aligned + length != end) munmap(reinterpret_cast<void*>(aligned + length), end - aligned - length);
  return reinterpret_cast<void*>(aligned);
}

}  // namespace

bool Enabled() {
  static const bool enabled = !LeakCheckerPresent() && thread_caching_pool::NewBlocksAreMallocs();
  return enabled;
}

std::size_t HugePagesFrom() { return huge_pages_from.load(std::memory_order_relaxed); }

bool AsksForHugePages(std::size_t size) { return size >= kHugePage && size >= HugePagesFrom(); }

void SetHugePagesFrom(std::size_t size) { huge_pages_from.store(size, std::memory_order_relaxed); }

void* Map(std::size_t size) {
  const std::size_t length = Length(size);
  if (length == 0) return nullptr;
  void* block = MapAligned(length);
  calls.fetch_add(1, std::memory_order_relaxed);
  if (block == nullptr) return nullptr;
  AdviseHugePages(block, size, length);
  live_blocks.fetch_add(1, std::memory_order_relaxed);
  live_bytes.fetch_add(length, std::memory_order_relaxed);
  return block;
}

void Unmap(void* block, std::size_t size) {
  if (block == nullptr) return;
  const std::size_t length = Length(size);
#ifdef QW_ADDRESS_SANITIZER
  // The next mapping at these addresses must not find them poisoned.
  ASAN_UNPOISON_MEMORY_REGION(block, length);
#endif
  munmap(block, length);
  calls.fetch_add(1, std::memory_order_relaxed);
  live_blocks.fetch_sub(1, std::memory_order_relaxed);
  live_bytes.fetch_sub(length, std::memory_order_relaxed);
}

void* Resize(void* block, std::size_t from, std::size_t to) {
  const std::size_t old_length = Length(from);
  const std::size_t length = Length(to);
  if (length == 0) return nullptr;
  calls.fetch_add(1, std::memory_order_relaxed);
  if (length <= old_length) {
    if (length < old_length) munmap(static_cast<char*>(block) + length, old_length - length);
    live_bytes.fetch_sub(old_length - length, std::memory_order_relaxed);
    return block;
  }
  // A block below kHugePage may grow where it lies; a longer one moves to
  // a fresh boundary unless it already starts on one.
  const bool aligned = length < kHugePage || reinterpret_cast<std::uintptr_t>(block) % kHugePage == 0;
  if (kMovesPages && aligned && mremap(block, old_length, length, 0) != MAP_FAILED) {
    AdviseHugePages(block, to, length);
    live_bytes.fetch_add(length - old_length, std::memory_order_relaxed);
    return block;
  }
  // Elsewhere the pages move (their tables, not their bytes) to the start
  // of a fresh mapping of the new length, replacing its first part.
  void* target = MapAligned(length);
  if (target == nullptr) return nullptr;
  if (!kMovesPages) {
    std::memcpy(target, block, old_length);
    munmap(block, old_length);
  } else if (mremap(block, old_length, old_length, MREMAP_MAYMOVE | MREMAP_FIXED, target) ==
             MAP_FAILED) {
    munmap(target, length);
    return nullptr;
  }
  AdviseHugePages(target, to, length);
  live_bytes.fetch_add(length - old_length, std::memory_order_relaxed);
  return target;
}

void Release(void* block, std::size_t size, void* /*state*/) { Unmap(block, size); }

std::size_t LiveBlocks() { return live_blocks.load(std::memory_order_relaxed); }
std::size_t LiveBytes() { return live_bytes.load(std::memory_order_relaxed); }
std::size_t MapAndUnmapCalls() { return calls.load(std::memory_order_relaxed); }

}  // namespace quendalith::mapped_blocks
