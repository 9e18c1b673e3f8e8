// The one guard every exported C function runs its body in. Nothing thrown
// below the C boundary (in practice, memory running out) may reach the C
// caller, where it would end the process: the guard catches everything and
// returns what `failure` gives, the family's documented failure (a status
// and text, null, an error text on the object, a stream state).
//
// `failure` runs inside the handler: it must not throw and must not need
// the heap (set a static text, latch a prepared state, return a constant).
#ifndef QUENDALITH_FOUNDATIONS_C_EXPORT_GUARD_H_
#define QUENDALITH_FOUNDATIONS_C_EXPORT_GUARD_H_

#include <utility>

namespace quendalith {

template <typename Failure, typename Body>
auto GuardExport(Failure&& failure, Body&& body) noexcept -> decltype(body()) {
  static_assert(noexcept(failure()), "the failure of an export must not throw");
  try {
    return std::forward<Body>(body)();
  } catch (...) {
    return std::forward<Failure>(failure)();
  }
}

// The failure of an export that has nothing to report (a destroy, a
// release) or one whose answer is a constant: returns `value`.
template <typename T>
struct Returns {
  T value;
  T operator()() const noexcept { return value; }
};
template <typename T>
Returns(T) -> Returns<T>;

struct ReturnsNothing {
  void operator()() const noexcept {}
};

}  // namespace quendalith

#endif  // QUENDALITH_FOUNDATIONS_C_EXPORT_GUARD_H_
