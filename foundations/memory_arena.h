// qsl::memory_arena: a bump arena. Items are carved from a chain of blocks by
// moving a cursor and are never freed one by one; the whole chain goes at
// once. Op lists live in one: the ops, their strings and arrays, and (through
// self_hosted_ptr) the arena object itself share the first block.
//
// Block layout: a 32-byte header {next, capacity, used} and then `capacity`
// bytes of payload; the block is taken from Allocator::Allocate as
// capacity + 32 bytes and returned with the same size. A block that is full
// makes the next one twice as large (or as large as the request).
//
// Allocation failure: a null from the host allocator is never dereferenced.
// allocate and allocate_cstr then return null and leave the arena as it was;
// make_self_hosted returns an empty pointer.
//
// Thread rules: none; an arena is used by one thread at a time.
#ifndef QUENDALITH_FOUNDATIONS_MEMORY_ARENA_H_
#define QUENDALITH_FOUNDATIONS_MEMORY_ARENA_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quendalith::qsl {

class self_hosted_ptr;

class memory_arena {
 public:
  struct block_header {
    block_header* next;
    std::uint64_t capacity;
    std::uint64_t used;
    std::uint64_t reserved;  // keeps the payload 32 bytes in
  };
  static constexpr std::size_t kHeaderSize = sizeof(block_header);
  static_assert(kHeaderSize == 32);

  // Room after the arena object in a self-hosted first block.
  static constexpr std::size_t kSelfHostedRoom = 256;

  // An arena whose first block will have `initial_size` bytes of payload.
  explicit memory_arena(std::uint64_t initial_size) : initial_size_(initial_size) {}
  ~memory_arena() { free_chain(first_); }
  memory_arena(const memory_arena&) = delete;
  memory_arena& operator=(const memory_arena&) = delete;

  // `size` bytes aligned to `alignment` (a power of two; alignment holds in
  // absolute terms up to the host allocator's own, 16 for the default), or
  // null when a new block was needed and could not be had.
  [[nodiscard]] void* allocate(std::size_t size, std::size_t alignment);

  // A zero-terminated copy of `text`, or null on allocation failure.
  [[nodiscard]] char* allocate_cstr(std::string_view text);

  // One block of `room` + sizeof(memory_arena) payload bytes holding the
  // arena at its start. Empty when the allocator returns null.
  static self_hosted_ptr make_self_hosted(std::size_t room = kSelfHostedRoom);

  // Test hooks: the chain as it is.
  const block_header* first_block() const { return first_; }
  const block_header* current_block() const { return current_; }

 private:
  friend class self_hosted_ptr;
  static void free_chain(block_header* block);

  std::uint64_t initial_size_;
  block_header* first_ = nullptr;
  block_header* current_ = nullptr;
};

// Owns a memory_arena that lives in its own first block. Move-only; reset
// (or destruction) returns every block of the chain, the arena's included.
class self_hosted_ptr {
 public:
  self_hosted_ptr() = default;
  ~self_hosted_ptr() { reset(); }
  self_hosted_ptr(self_hosted_ptr&& other) noexcept : arena_(other.arena_) {
    other.arena_ = nullptr;
  }
  self_hosted_ptr& operator=(self_hosted_ptr&& other) noexcept {
    if (this != &other) {
      reset();
      arena_ = other.arena_;
      other.arena_ = nullptr;
    }
    return *this;
  }
  self_hosted_ptr(const self_hosted_ptr&) = delete;
  self_hosted_ptr& operator=(const self_hosted_ptr&) = delete;

  memory_arena* get() const { return arena_; }
  memory_arena* operator->() const { return arena_; }
  memory_arena& operator*() const { return *arena_; }
  explicit operator bool() const { return arena_ != nullptr; }

  // Frees the chain; does nothing when already empty.
  void reset();

 private:
  friend class memory_arena;
  explicit self_hosted_ptr(memory_arena* arena) : arena_(arena) {}
  memory_arena* arena_ = nullptr;
};

}  // namespace quendalith::qsl

#endif  // QUENDALITH_FOUNDATIONS_MEMORY_ARENA_H_
