// qsl::promise: the standard promise whose shared state and stored result
// come from the library allocator instead of the global heap. Its future is
// the standard future. A promise destroyed without a value leaves the
// standard broken-promise error for the future's get().
#ifndef QUENDALITH_FOUNDATIONS_PROMISE_H_
#define QUENDALITH_FOUNDATIONS_PROMISE_H_

#include <future>
#include <memory>
#include <utility>

#include "foundations/qsl_allocator.h"

namespace quendalith::qsl {

template <typename R>
class promise : public std::promise<R> {
 public:
  // std::bad_alloc when the library allocator has no memory for the state.
  promise() : std::promise<R>(std::allocator_arg, allocator<char>()) {}
  promise(promise&&) noexcept = default;
  promise& operator=(promise&&) noexcept = default;
  promise(const promise&) = delete;
  promise& operator=(const promise&) = delete;
};

template <typename R>
using future = std::future<R>;

}  // namespace quendalith::qsl

#endif  // QUENDALITH_FOUNDATIONS_PROMISE_H_
