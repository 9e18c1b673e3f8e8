// qsl::async_thread: runs a callable once on a new detached thread and
// returns a future of its result.
//
// Nobody joins the thread: the caller waits on the future (with or without a
// time-out) and may drop it while the thread still runs. Everything the
// body needs is moved into the thread, so it may outlive its caller; the
// shared state is freed by whichever of thread and future lets go last.
//
// Started as async_thread(detail::ThreadAffinityThunk{}, mask, body, args...)
// the thread applies the affinity mask before running the body.
//
// Errors: std::system_error when no thread can be started, std::bad_alloc
// when the library allocator has no memory for the shared state. An
// exception thrown by the callable is stored in the future.
#ifndef QUENDALITH_FOUNDATIONS_ASYNC_THREAD_H_
#define QUENDALITH_FOUNDATIONS_ASYNC_THREAD_H_

#include <functional>
#include <future>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>

#include "foundations/promise.h"

namespace quendalith::qsl {

template <typename F, typename... Args>
using async_result_t = std::invoke_result_t<std::decay_t<F>, std::decay_t<Args>...>;

template <typename F, typename... Args>
[[nodiscard]] future<async_result_t<F, Args...>> async_thread(F&& f, Args&&... args) {
  using R = async_result_t<F, Args...>;
  promise<R> result;
  future<R> waiter = result.get_future();
  std::thread thread(
      [result = std::move(result), f = std::decay_t<F>(std::forward<F>(f)),
       args = std::make_tuple(std::decay_t<Args>(std::forward<Args>(args))...)]() mutable {
        try {
          if constexpr (std::is_void_v<R>) {
            std::apply(std::move(f), std::move(args));
            result.set_value();
          } else {
            result.set_value(std::apply(std::move(f), std::move(args)));
          }
        } catch (...) {
          result.set_exception(std::current_exception());
        }
      });
  thread.detach();
  return waiter;
}

}  // namespace quendalith::qsl

#endif  // QUENDALITH_FOUNDATIONS_ASYNC_THREAD_H_
