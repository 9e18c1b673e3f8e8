// qsl::small_devector: a double-ended vector of trivially copyable elements
// (bytes in this library) that keeps spare room at both ends, so layers can
// put a header in front of a payload, or take one off, without moving it.
//
// Layout: begin and end are offsets into one buffer; the room at the front is
// begin, the room at the back is capacity - end. With N > 0 the first N
// elements live in an inline buffer; the first growth moves them to the heap.
//
// Growth rules (both ends): when the content plus the request fill less than
// a third of the buffer, the content is recentred instead of reallocated, so
// a buffer reused for many messages does not grow without bound; otherwise
// the capacity grows by one half plus 5 elements.
//
// Heap buffers come from Allocator::Allocate and go back through
// Allocator::Deallocate with their capacity. A failed allocation throws
// std::bad_alloc, as the library's containers do; a request beyond
// max_size() throws std::length_error before any size arithmetic can wrap.
#ifndef QUENDALITH_FOUNDATIONS_SMALL_DEVECTOR_H_
#define QUENDALITH_FOUNDATIONS_SMALL_DEVECTOR_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <new>
#include <span>
#include <stdexcept>
#include <type_traits>

#include "foundations/allocator.h"

namespace quendalith::qsl {

// Selects the constructor that reserves front and back room.
struct initial_capacity_tag {};

namespace devector_detail {

// Capacity word, or the inline buffer that shares its place.
template <typename T, std::size_t N>
struct Storage {
  union {
    std::size_t heap_capacity;
    alignas(T) unsigned char inline_bytes[N * sizeof(T)];
  };
  T* inline_data() { return reinterpret_cast<T*>(inline_bytes); }
  const T* inline_data() const { return reinterpret_cast<const T*>(inline_bytes); }
};

template <typename T>
struct Storage<T, 0> {
  std::size_t heap_capacity;
  T* inline_data() { return nullptr; }
  const T* inline_data() const { return nullptr; }
};

}  // namespace devector_detail

template <typename T, std::size_t N = 0>
class small_devector {
  static_assert(std::is_trivially_copyable_v<T>, "elements are moved with memmove");

 public:
  using value_type = T;
  using size_type = std::size_t;
  using iterator = T*;
  using const_iterator = const T*;

  small_devector() noexcept { reset_to_empty(); }

  small_devector(const T* first, std::size_t count) {
    reset_to_empty();
    if (count == 0) return;
    if (count > N) {
      allocate_heap(std::max<std::size_t>(count, kMinimumAllocation));
    }
    std::memcpy(data_, first, count * sizeof(T));
    end_ = count;
  }
  explicit small_devector(std::span<const T> range) : small_devector(range.data(), range.size()) {}
  small_devector(std::initializer_list<T> list) : small_devector(list.begin(), list.size()) {}

  // Reserves exactly front + back elements (nothing when both are 0), with
  // the (empty) content between them.
  small_devector(std::size_t front, std::size_t back, initial_capacity_tag) {
    reset_to_empty();
    check_request(front, back);
    const std::size_t total = front + back;
    if (total > N) allocate_heap(total);
    begin_ = end_ = front;
  }

  // Copies the content only: the copy has no front or back room.
  small_devector(const small_devector& other) : small_devector(other.data(), other.size()) {}

  small_devector(small_devector&& other) noexcept { take(other); }

  small_devector& operator=(const small_devector& other) {
    if (this != &other) {
      small_devector copy(other);
      release();
      take(copy);
    }
    return *this;
  }

  small_devector& operator=(small_devector&& other) noexcept {
    if (this != &other) {
      release();
      take(other);
    }
    return *this;
  }

  ~small_devector() { release(); }

  std::size_t size() const { return end_ - begin_; }
  bool empty() const { return end_ == begin_; }
  T* data() { return data_ == nullptr ? nullptr : data_ + begin_; }
  const T* data() const { return data_ == nullptr ? nullptr : data_ + begin_; }
  iterator begin() { return data(); }
  iterator end() { return data() + size(); }
  const_iterator begin() const { return data(); }
  const_iterator end() const { return data() + size(); }
  T& operator[](std::size_t i) { return data_[begin_ + i]; }
  const T& operator[](std::size_t i) const { return data_[begin_ + i]; }
  std::span<const T> span() const { return {data(), size()}; }

  std::size_t capacity() const {
    // The capacity word is only read once the inline buffer is left, which
    // gcc cannot see through the union.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
    return is_inline() ? N : storage_.heap_capacity;
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
  }
  std::size_t front_room() const { return begin_; }
  std::size_t back_room() const { return capacity() - end_; }
  // Offsets of the content within the buffer.
  std::size_t begin_offset() const { return begin_; }
  std::size_t end_offset() const { return end_; }
  bool is_inline() const { return N > 0 && data_ == storage_.inline_data(); }
  // Largest element count; small enough that the growth arithmetic below
  // (three times a size, one and a half times a capacity) cannot wrap.
  static constexpr std::size_t max_size() { return SIZE_MAX / 8 / sizeof(T); }

  // Makes sure at least n elements of back room exist.
  void ensure_remaining_capacity_back_internal(std::size_t n) {
    const std::size_t cap = capacity();
    if (cap - end_ >= n) return;
    if (recentre_if_sparse(n, cap)) return;
    std::size_t new_capacity = cap + cap / 2 + kMinimumAllocation;
    if (new_capacity - end_ < n) new_capacity = end_ + n;
    reallocate(new_capacity, begin_);
  }

  // Makes sure at least n elements of front room exist.
  void ensure_remaining_capacity_front_internal(std::size_t n) {
    if (begin_ >= n) return;
    const std::size_t cap = capacity();
    if (recentre_if_sparse(n, cap)) return;
    // All the added room goes to the front.
    std::size_t new_capacity = cap + cap / 2 + kMinimumAllocation;
    std::size_t new_begin = begin_ + cap / 2 + kMinimumAllocation;
    if (new_begin < n) {
      new_begin = n;
      new_capacity = n + cap - begin_;
    }
    reallocate(new_capacity, new_begin);
  }

  // `values` may point into this vector's own buffer: growing frees or moves
  // that buffer, so such a range is copied aside first.
  void append(const T* values, std::size_t count) {
    if (count == 0) return;
    if (aliases(values, count)) {
      const small_devector aside(values, count);
      append(aside.data(), count);
      return;
    }
    ensure_remaining_capacity_back_internal(count);
    std::memcpy(data_ + end_, values, count * sizeof(T));
    end_ += count;
  }
  void append(std::span<const T> values) { append(values.data(), values.size()); }
  void push_back(const T& value) { append(&value, 1); }

  // Grows the back by count elements and returns the first of them
  // (uninitialised) for the caller to fill.
  T* extend_back(std::size_t count) {
    ensure_remaining_capacity_back_internal(count);
    T* out = data_ + end_;
    end_ += count;
    return out;
  }

  // Like append, `values` may lie in this vector's own buffer.
  void prepend(const T* values, std::size_t count) {
    if (count == 0) return;
    if (aliases(values, count)) {
      const small_devector aside(values, count);
      prepend(aside.data(), count);
      return;
    }
    std::memcpy(extend_front(count), values, count * sizeof(T));
  }
  void prepend(std::span<const T> values) { prepend(values.data(), values.size()); }
  void push_front(const T& value) { prepend(&value, 1); }

  // Grows the front by count elements and returns the new first element
  // (uninitialised) for the caller to fill.
  T* extend_front(std::size_t count) {
    ensure_remaining_capacity_front_internal(count);
    begin_ -= count;
    return data_ + begin_;
  }

  // Takes count elements (at most the size) off the front; they stay in the
  // buffer as front room.
  void consume_front(std::size_t count) { begin_ += std::min(count, size()); }
  // Takes count elements (at most the size) off the back.
  void consume_back(std::size_t count) { end_ -= std::min(count, size()); }

  // Removes [first, last) by moving the elements behind it down; the front
  // room does not change.
  void erase_back(const_iterator first, const_iterator last) {
    T* const out = const_cast<T*>(first);
    const T* const tail_end = end();
    std::memmove(out, last, static_cast<std::size_t>(tail_end - last) * sizeof(T));
    end_ -= static_cast<std::size_t>(last - first);
  }

  // Resizes at the back; new elements are value-initialised.
  void resize(std::size_t count) {
    const std::size_t old = size();
    if (count <= old) {
      end_ = begin_ + count;
      return;
    }
    T* added = extend_back(count - old);
    std::fill(added, added + (count - old), T{});
  }

  // Empties the content and keeps the buffer; the room is kept at the front.
  void clear() { end_ = begin_; }
  // Empties the content and keeps the buffer with `front` elements of room
  // at the front (at most the capacity), for reuse as a fresh buffer.
  void clear_to_front_room(std::size_t front) { begin_ = end_ = std::min(front, capacity()); }

  // Moves the content to the start of the buffer, so that all its room is
  // at the back (a read buffer whose front was consumed).
  void move_to_front() {
    if (begin_ == 0) return;
    const std::size_t count = size();
    if (count > 0) std::memmove(data_, data_ + begin_, count * sizeof(T));
    begin_ = 0;
    end_ = count;
  }

  friend bool operator==(const small_devector& a, const small_devector& b) {
    return a.size() == b.size() &&
           (a.size() == 0 || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
  }

 private:
  static constexpr std::size_t kMinimumAllocation = 5;

  // A request of n more elements on top of `current` must stay within
  // max_size(); checked before anything changes.
  static void check_request(std::size_t n, std::size_t current) {
    if (n > max_size() || current > max_size() - n) {
      throw std::length_error("small_devector: size request too large");
    }
  }

  // Whether [values, values + count) overlaps the buffer.
  bool aliases(const T* values, std::size_t count) const {
    if (data_ == nullptr) return false;
    const auto first = reinterpret_cast<std::uintptr_t>(values);
    const auto last = first + count * sizeof(T);
    const auto buffer = reinterpret_cast<std::uintptr_t>(data_);
    return first < buffer + capacity() * sizeof(T) && last > buffer;
  }

  void reset_to_empty() {
    begin_ = end_ = 0;
    if constexpr (N > 0) {
      data_ = storage_.inline_data();
    } else {
      data_ = nullptr;
      storage_.heap_capacity = 0;
    }
  }

  void allocate_heap(std::size_t capacity) {
    void* block = Allocator::Allocate(capacity * sizeof(T));
    if (block == nullptr) throw std::bad_alloc();
    data_ = static_cast<T*>(block);
    storage_.heap_capacity = capacity;
  }

  void release() {
    if (data_ != nullptr && !is_inline()) {
      Allocator::Deallocate(data_, storage_.heap_capacity * sizeof(T));
    }
    reset_to_empty();
  }

  // Takes other's buffer (or copies its inline content) and empties it.
  void take(small_devector& other) noexcept {
    if (other.is_inline()) {
      data_ = storage_.inline_data();
      std::memcpy(storage_.inline_data(), other.storage_.inline_data(), N * sizeof(T));
    } else {
      data_ = other.data_;
      storage_.heap_capacity = other.storage_.heap_capacity;
    }
    begin_ = other.begin_;
    end_ = other.end_;
    other.reset_to_empty();
  }

  // First step of growing either end: refuse an oversized request, then
  // recentre instead of growing when the content plus the request fill less
  // than a third of the buffer. True when that made the room.
  bool recentre_if_sparse(std::size_t n, std::size_t cap) {
    check_request(n, cap);
    if (3 * (size() + n) >= cap) return false;
    recentre();
    return true;
  }

  void recentre() {
    const std::size_t count = size();
    const std::size_t new_begin = (capacity() - count) / 2;
    if (count > 0) std::memmove(data_ + new_begin, data_ + begin_, count * sizeof(T));
    begin_ = new_begin;
    end_ = new_begin + count;
  }

  // Moves the content to a new heap buffer of new_capacity at new_begin.
  void reallocate(std::size_t new_capacity, std::size_t new_begin) {
    void* block = Allocator::Allocate(new_capacity * sizeof(T));
    if (block == nullptr) throw std::bad_alloc();
    T* fresh = static_cast<T*>(block);
    const std::size_t count = size();
    if (count > 0) std::memcpy(fresh + new_begin, data_ + begin_, count * sizeof(T));
    if (data_ != nullptr && !is_inline()) {
      Allocator::Deallocate(data_, storage_.heap_capacity * sizeof(T));
    }
    data_ = fresh;
    storage_.heap_capacity = new_capacity;
    begin_ = new_begin;
    end_ = new_begin + count;
  }

  std::size_t begin_;
  std::size_t end_;
  T* data_;
  devector_detail::Storage<T, N> storage_;
};

}  // namespace quendalith::qsl

#endif  // QUENDALITH_FOUNDATIONS_SMALL_DEVECTOR_H_
