#include <algorithm>
#include <cstdint>

#include "foundations/hot_path.h"
#include "schema_object/pbio_types.h"

namespace pbio {
namespace {

struct SlabHeader {
  SlabHeader* previous;
  std::uint64_t size;  // kLineAligned set for a slab placed on a line
};
static_assert(sizeof(SlabHeader) == SlabAllocator::kSlabHeaderSize);

constexpr std::uint64_t kLineAligned = std::uint64_t{1} << 63;
constexpr std::uintptr_t kLine = 64;
// Slabs double up to this size and stay there. The C library keeps freed
// blocks up to its largest mmap threshold (32 MiB) for reuse and maps larger
// ones afresh for every root, to be faulted in page by page: a long reply
// read into slabs of hundreds of MiB paid that on every first read.
constexpr std::uint64_t kMaxDoubledSlabSize = 16u << 20;

std::uint64_t SlabBytes(const SlabHeader* slab) { return slab->size & ~kLineAligned; }

// A slab holding one block, linked behind the newest slab so that the
// current slab, its cursor and the doubling sequence stay as they were.
void* AllocateDedicated(SlabAllocator& arena, std::uint64_t slab_size, std::uint64_t alignment) {
  void* raw = arena.source->allocate(slab_size, arena.source->user);
  if (raw == nullptr) return nullptr;
  auto* header = static_cast<SlabHeader*>(raw);
  header->size = slab_size;
  auto* newest = static_cast<SlabHeader*>(arena.newest_slab);
  if (newest == nullptr) {
    header->previous = nullptr;
    arena.newest_slab = header;
  } else {
    header->previous = newest->previous;
    newest->previous = header;
  }
  const auto address = reinterpret_cast<std::uintptr_t>(raw) + SlabAllocator::kSlabHeaderSize;
  return reinterpret_cast<void*>((address + alignment - 1) & ~(alignment - 1));
}

}  // namespace

std::uint64_t SlabAllocator::LastSlabSize() const {
  // Only a slab of one large block becomes the newest without a cursor
  // (an arena that had no slab yet), and doubling never starts from it.
  if (cursor == nullptr) return kInitialLastSlabSize;
  return SlabBytes(static_cast<const SlabHeader*>(newest_slab));
}

QW_HOT_PATH void* SlabAllocator::AllocateFromNewSlab(std::uint64_t size, std::uint64_t alignment) {
  // Sizes near 2^64 would wrap the slab size below the request.
  constexpr std::uint64_t kSlack = kSlabHeaderSize + 8;
  if (size > UINT64_MAX / 4 || alignment > UINT64_MAX / 4) return nullptr;
  const std::uint64_t last_slab_size = LastSlabSize();
  std::uint64_t slab_size = std::min(2 * last_slab_size, kMaxDoubledSlabSize);
  if (slab_size < size + alignment + kSlack) slab_size = size + alignment + kSlack;
  if (size >= kLargeRequest && slab_size > 2 * last_slab_size) {
    // A large block (a copied payload) gets a slab of exactly its size,
    // kept behind the current one: doubling from it would make the next
    // small request cost a slab twice the payload's size.
    return AllocateDedicated(*this, slab_size, alignment);
  }
  void* raw = source->allocate(slab_size, source->user);
  if (raw == nullptr) return nullptr;
  auto* header = static_cast<SlabHeader*>(raw);
  header->previous = static_cast<SlabHeader*>(newest_slab);
  header->size = slab_size;
  newest_slab = header;
  cursor = static_cast<std::uint8_t*>(raw) + kSlabHeaderSize;
  bytes_left = slab_size - kSlabHeaderSize;
  return Carve(size, alignment);
}

QW_HOT_PATH bool SlabAllocator::TakeFirstSlab(std::uint64_t size, bool line_aligned) {
  if (size < kSlabHeaderSize) size = kSlabHeaderSize;
  if (line_aligned && size > UINT64_MAX / 4) return false;
  void* raw = source->allocate(line_aligned ? size + kLineAlignSlack : size, source->user);
  if (raw == nullptr) return false;
  auto* header = static_cast<SlabHeader*>(raw);
  if (line_aligned) {
    // A word to a line past the (8-byte aligned) block's start: the slab
    // ends within the block.
    const auto start = reinterpret_cast<std::uintptr_t>(raw);
    header = reinterpret_cast<SlabHeader*>((start + sizeof(void*) + kLine - 1) & ~(kLine - 1));
    reinterpret_cast<void**>(header)[-1] = raw;
  }
  header->previous = nullptr;
  header->size = line_aligned ? size | kLineAligned : size;
  newest_slab = header;
  cursor = reinterpret_cast<std::uint8_t*>(header) + kSlabHeaderSize;
  bytes_left = size - kSlabHeaderSize;
  return true;
}

void SlabAllocator::GiveBack(void* block, std::uint64_t size, std::uint64_t kept) {
  if (kept > size || static_cast<std::uint8_t*>(block) + size != cursor) return;
  cursor -= size - kept;
  bytes_left += size - kept;
}

QW_HOT_PATH bool SlabAllocator::Owns(const void* pointer) const {
  const auto address = reinterpret_cast<std::uintptr_t>(pointer);
  for (auto* slab = static_cast<const SlabHeader*>(newest_slab); slab != nullptr;
       slab = slab->previous) {
    const auto start = reinterpret_cast<std::uintptr_t>(slab);
    if (address >= start && address - start < SlabBytes(slab)) return true;
  }
  return false;
}

bool SlabAllocator::AdoptSlabHolding(SlabAllocator& other, const void* pointer) {
  const auto address = reinterpret_cast<std::uintptr_t>(pointer);
  for (auto** link = reinterpret_cast<SlabHeader**>(&other.newest_slab); *link != nullptr;
       link = &(*link)->previous) {
    SlabHeader* slab = *link;
    const auto start = reinterpret_cast<std::uintptr_t>(slab);
    if (address < start || address - start >= SlabBytes(slab)) continue;
    *link = slab->previous;
    // Behind the oldest slab: the current slab and its cursor stay as they are.
    slab->previous = nullptr;
    auto* tail = static_cast<SlabHeader*>(newest_slab);
    if (tail == nullptr) {
      newest_slab = slab;
    } else {
      while (tail->previous != nullptr) tail = tail->previous;
      tail->previous = slab;
    }
    return true;
  }
  return false;
}

QW_HOT_PATH void SlabAllocator::FreeAll() {
  // Copy what we need first: the record holding this arena may lie in the
  // slab freed last.
  FreeFunction free_slab = source->free;
  void* free_user = source->user;
  auto* slab = static_cast<SlabHeader*>(newest_slab);
  newest_slab = nullptr;
  cursor = nullptr;
  bytes_left = 0;
  while (slab != nullptr) {
    SlabHeader* previous = slab->previous;
    if ((slab->size & kLineAligned) != 0) {
      free_slab(reinterpret_cast<void**>(slab)[-1], SlabBytes(slab) + kLineAlignSlack, free_user);
    } else {
      free_slab(slab, slab->size, free_user);
    }
    slab = previous;
  }
}

}  // namespace pbio
