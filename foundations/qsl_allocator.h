// qsl::allocator: the standard allocator adaptor of every container of the
// library. Stateless; forwards to the sized Allocator entry points, so the
// size handed back on deallocation is always the size that was allocated.
#ifndef QUENDALITH_FOUNDATIONS_QSL_ALLOCATOR_H_
#define QUENDALITH_FOUNDATIONS_QSL_ALLOCATOR_H_

#include <cstddef>
#include <new>

#include "foundations/allocator.h"

namespace quendalith::qsl {

template <typename T>
class allocator {
 public:
  using value_type = T;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using propagate_on_container_move_assignment = std::true_type;
  using is_always_equal = std::true_type;

  constexpr allocator() noexcept = default;
  template <typename U>
  constexpr allocator(const allocator<U>&) noexcept {}

  // Containers cannot handle a null block: a host allocator that fails
  // surfaces as std::bad_alloc, the same as the default operator new.
  [[nodiscard]] T* allocate(std::size_t n) {
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__,
                  "the host allocator promises only the default alignment");
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    void* p = Allocator::Allocate(n * sizeof(T));
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t n) noexcept { Allocator::Deallocate(p, n * sizeof(T)); }

  template <typename U>
  friend constexpr bool operator==(const allocator&, const allocator<U>&) noexcept {
    return true;
  }
};

}  // namespace quendalith::qsl

#endif  // QUENDALITH_FOUNDATIONS_QSL_ALLOCATOR_H_
