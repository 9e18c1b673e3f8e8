#include "foundations/memory_arena.h"

#include <cstring>
#include <limits>
#include <new>

#include "foundations/allocator.h"

namespace quendalith::qsl {
namespace {

using block_header = memory_arena::block_header;

constexpr std::uint64_t kMaxPayload =
    std::numeric_limits<std::uint64_t>::max() - memory_arena::kHeaderSize;

unsigned char* payload_of(block_header* block) {
  return reinterpret_cast<unsigned char*>(block) + memory_arena::kHeaderSize;
}

// Null when the allocator fails or the size cannot be represented.
block_header* new_block(std::uint64_t capacity) {
  if (capacity > kMaxPayload) return nullptr;
  void* raw = Allocator::Allocate(capacity + memory_arena::kHeaderSize);
  if (raw == nullptr) return nullptr;
  auto* block = ::new (raw) block_header{nullptr, capacity, 0, 0};
  return block;
}

// The used offset rounded up to `alignment`, or false on overflow.
bool aligned_offset(std::uint64_t used, std::size_t alignment, std::uint64_t* out) {
  const std::uint64_t mask = alignment == 0 ? 0 : alignment - 1;
  if (used > std::numeric_limits<std::uint64_t>::max() - mask) return false;
  *out = (used + mask) & ~mask;
  return true;
}

}  // namespace

void memory_arena::free_chain(block_header* block) {
  while (block != nullptr) {
    block_header* next = block->next;  // read before the block is gone
    Allocator::Deallocate(block, block->capacity + kHeaderSize);
    block = next;
  }
}

void* memory_arena::allocate(std::size_t size, std::size_t alignment) {
  std::uint64_t last_capacity = 0;
  for (block_header* block = current_; block != nullptr; block = block->next) {
    current_ = block;
    std::uint64_t offset;
    if (aligned_offset(block->used, alignment, &offset) && offset <= block->capacity &&
        block->capacity - offset >= size) {
      block->used = offset + size;
      return payload_of(block) + offset;
    }
    last_capacity = block->capacity;
  }

  std::uint64_t capacity = current_ == nullptr ? initial_size_
                           : last_capacity > kMaxPayload / 2 ? kMaxPayload
                                                               : last_capacity * 2;
  if (capacity < size) capacity = size;
  block_header* block = new_block(capacity);
  if (block == nullptr) return nullptr;
  if (current_ == nullptr) {
    first_ = block;
    initial_size_ = 0;
  } else {
    current_->next = block;
  }
  current_ = block;
  // A fresh payload starts at offset 0, which every alignment divides.
  block->used = size;
  return payload_of(block);
}

char* memory_arena::allocate_cstr(std::string_view text) {
  if (text.size() == std::numeric_limits<std::size_t>::max()) return nullptr;
  auto* out = static_cast<char*>(allocate(text.size() + 1, 1));
  if (out == nullptr) return nullptr;
  if (!text.empty()) std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return out;
}

self_hosted_ptr memory_arena::make_self_hosted(std::size_t room) {
  block_header* block = new_block(sizeof(memory_arena) + room);
  if (block == nullptr) return self_hosted_ptr();
  auto* arena = ::new (payload_of(block)) memory_arena(0);
  arena->first_ = block;
  arena->current_ = block;
  block->used = sizeof(memory_arena);
  return self_hosted_ptr(arena);
}

void self_hosted_ptr::reset() {
  memory_arena* arena = arena_;
  arena_ = nullptr;
  if (arena == nullptr) return;
  // The arena object sits in its first block: take the chain before it goes,
  // and never run the destructor (it would free the chain a second time).
  memory_arena::free_chain(arena->first_);
}

}  // namespace quendalith::qsl
