// Single owned objects allocated through the process allocator with their
// exact size: qsl::make_unique, its deleter and the allocation strategy.
//
// A class with a virtual destructor is created as InternallyAllocated<T>, a
// derived class whose deleting destructor returns the size of the most
// derived object, so deleting through any base frees the right byte count.
#ifndef QUENDALITH_FOUNDATIONS_QSL_MEMORY_H_
#define QUENDALITH_FOUNDATIONS_QSL_MEMORY_H_

#include <cstddef>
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

template <typename T, bool = std::has_virtual_destructor_v<T> && !std::is_final_v<T>>
struct AllocationStrategy {
  template <typename... Args>
  static T* New(Args&&... args) {
    void* p = Allocator::Allocate(sizeof(T));
    return construct_uniform<T>(p, std::forward<Args>(args)...);
  }
  static void Delete(T* p) {
    if (p == nullptr) return;
    p->~T();
    Allocator::Deallocate(p, sizeof(T));
  }
};

template <typename T>
struct AllocationStrategy<T, true> {
  class InternallyAllocated final : public T {
   public:
    using T::T;
    InternallyAllocated() = default;
    template <typename... Args>
      requires(!std::is_constructible_v<T, Args&&...>)
    explicit InternallyAllocated(Args&&... args) : T{std::forward<Args>(args)...} {}

    // Reached through T's virtual destructor: `size` is the most derived size.
    static void operator delete(void* p, std::size_t size) { Allocator::Deallocate(p, size); }

   private:
    static void* operator new(std::size_t) = delete;
  };

  template <typename... Args>
  static T* New(Args&&... args) {
    void* p = Allocator::Allocate(sizeof(InternallyAllocated));
    if (p == nullptr) return nullptr;
    return ::new (p) InternallyAllocated(std::forward<Args>(args)...);
  }
  static void Delete(T* p) { delete p; }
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

// Runs the destructor of each object of [first, last) in place.
template <typename It>
void destroy(It first, It last) {
  std::destroy(first, last);
}

}  // namespace quendalith::qsl

#endif  // QUENDALITH_FOUNDATIONS_QSL_MEMORY_H_
