// Single owned objects allocated through the process allocator with their
// exact size: qsl::make_unique, its deleter and the allocation strategy.
//
// An object of a class with a virtual destructor carries its block size in
// a header in front of it, so deleting through any base frees the right
// byte count to the allocator it came from.
#ifndef QUENDALITH_FOUNDATIONS_QSL_MEMORY_H_
#define QUENDALITH_FOUNDATIONS_QSL_MEMORY_H_

#include <cstddef>
#include <cstring>
#include <memory>
#include <type_traits>
#include <utility>

#include "foundations/allocator.h"

namespace quendalith::qsl {
namespace detail {

// Constructs a T in the storage at `place` unless it is null; aggregates
// and classes with constructors alike. Returns the place.
template <typename T, typename... Args>
T* construct_uniform(void* place, Args&&... args) {
  if (place == nullptr) return nullptr;
  if constexpr (std::is_constructible_v<T, Args&&...>) {
    return ::new (place) T(std::forward<Args>(args)...);
  } else {
    return ::new (place) T{std::forward<Args>(args)...};
  }
}

// The one allocation path of single objects: allocates `size` bytes and
// constructs a T `offset` bytes into them. Null (nothing constructed) when
// the allocator returns null; when the constructor throws, the block goes
// back to the allocator before the exception leaves.
template <typename T, typename... Args>
T* new_in_block(std::size_t size, std::size_t offset, Args&&... args) {
  static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__,
                "the host allocator promises only the default alignment: pad, do not align");
  void* block = Allocator::Allocate(size);
  if (block == nullptr) return nullptr;
  try {
    return construct_uniform<T>(static_cast<unsigned char*>(block) + offset,
                                std::forward<Args>(args)...);
  } catch (...) {
    Allocator::Deallocate(block, size);
    throw;
  }
}

template <typename T, bool = std::has_virtual_destructor_v<T>>
struct AllocationStrategy {
  template <typename... Args>
  static T* New(Args&&... args) {
    return new_in_block<T>(sizeof(T), 0, std::forward<Args>(args)...);
  }
  static void Delete(T* p) {
    if (p == nullptr) return;
    p->~T();
    Allocator::Deallocate(p, sizeof(T));
  }
};

// Classes with a virtual destructor may be freed through any base, final
// classes included, so the block carries its own size in a header in front
// of the object; deleting finds the most derived object, runs the virtual
// destructor and returns exactly the block that was allocated. Nothing goes
// through the global operator delete.
template <typename T>
struct AllocationStrategy<T, true> {
  static constexpr std::size_t kHeader = 16;
  static_assert(alignof(T) <= kHeader, "over-aligned polymorphic objects are not supported");

  template <typename... Args>
  static T* New(Args&&... args) {
    constexpr std::size_t size = kHeader + sizeof(T);
    T* object = new_in_block<T>(size, kHeader, std::forward<Args>(args)...);
    if (object != nullptr) {
      const std::size_t recorded = size;
      std::memcpy(reinterpret_cast<unsigned char*>(object) - kHeader, &recorded, sizeof recorded);
    }
    return object;
  }
  static void Delete(T* p) {
    if (p == nullptr) return;
    unsigned char* block = static_cast<unsigned char*>(dynamic_cast<void*>(p)) - kHeader;
    std::size_t size;
    std::memcpy(&size, block, sizeof size);
    p->~T();
    Allocator::Deallocate(block, size);
  }
};

template <typename T>
struct DefaultDelete {
  constexpr DefaultDelete() noexcept = default;
  // Only towards a base that frees the right size (virtual destructor).
  template <typename U>
    requires(std::is_convertible_v<U*, T*> &&
             (std::is_same_v<U, T> || std::has_virtual_destructor_v<T>))
  DefaultDelete(const DefaultDelete<U>&) noexcept {}

  void operator()(T* p) const { AllocationStrategy<T>::Delete(p); }
};

// Hands the pointer to a free function instead of destroying it.
template <typename T, void (*Free)(T*)>
struct TypedRawDelete {
  void operator()(T* p) const { Free(p); }
};

}  // namespace detail

template <typename T>
using unique_ptr = std::unique_ptr<T, detail::DefaultDelete<T>>;

// Null when the host allocator returned null; nothing is constructed then.
template <typename T, typename... Args>
unique_ptr<T> make_unique(Args&&... args) {
  return unique_ptr<T>(detail::AllocationStrategy<T>::New(std::forward<Args>(args)...));
}

// As make_unique, for a class with a virtual destructor, with `trailing`
// bytes of storage right after the object in the same block (the object
// reaches them at `this + 1`); deleting through any base frees the whole
// block. Null when the allocator returned null or the size overflows.
template <typename T, typename... Args>
  requires std::has_virtual_destructor_v<T>
unique_ptr<T> make_unique_with_trailing(std::size_t trailing, Args&&... args) {
  using Strategy = detail::AllocationStrategy<T>;
  constexpr std::size_t fixed = Strategy::kHeader + sizeof(T);
  if (trailing > static_cast<std::size_t>(-1) - fixed) return nullptr;
  const std::size_t size = fixed + trailing;
  T* object = detail::new_in_block<T>(size, Strategy::kHeader, std::forward<Args>(args)...);
  if (object != nullptr) {
    std::memcpy(reinterpret_cast<unsigned char*>(object) - Strategy::kHeader, &size, sizeof size);
  }
  return unique_ptr<T>(object);
}

// Runs the destructor of each object of [first, last) in place.
template <typename It>
void destroy(It first, It last) {
  std::destroy(first, last);
}

}  // namespace quendalith::qsl

#endif  // QUENDALITH_FOUNDATIONS_QSL_MEMORY_H_
