// concurrency::task_repeater: a group of threads, one per task, each calling
// its task again and again until the task returns false or the repeater is
// destroyed.
//
// - add_task(mask, task, args...) binds the task and its arguments into one
//   qsl::unique_function<bool()>: a task returning bool decides whether it
//   runs again; a task returning nothing runs until the repeater stops.
//   With threads, a new thread applies the affinity mask and loops; without
//   threads (the mode a caller picks for external driving), the task is
//   stored and never called, then destroyed with the repeater.
// - A task that throws std::bad_alloc is called again after a millisecond:
//   the thread never ends the process for want of memory.
// - The destructor clears the shared running flag and joins every thread in
//   the order added. A call in progress is not interrupted: a task that
//   blocks delays the destructor until it returns. No task is called after
//   the destructor has returned.
//
// Thread rules: add_task and the destructor are called by the owner only;
// the running flag is the one datum shared with the task threads.
#ifndef QUENDALITH_FOUNDATIONS_TASK_REPEATER_H_
#define QUENDALITH_FOUNDATIONS_TASK_REPEATER_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>

#include "foundations/function.h"
#include "foundations/qsl_containers.h"
#include "foundations/thread_affinity.h"

namespace quendalith::concurrency {
namespace detail {

// A task and its arguments, called as a task that answers "run again?".
template <typename F, typename... Args>
struct invoke_t {
  F task;
  std::tuple<Args...> args;

  bool operator()() {
    using R = decltype(std::apply(task, args));
    if constexpr (std::is_same_v<R, bool>) {
      return std::apply(task, args);
    } else {
      std::apply(task, args);
      return true;
    }
  }
};

}  // namespace detail

class task_repeater {
 public:
  // std::bad_alloc when the running flag cannot be allocated.
  explicit task_repeater(bool threaded = true);
  ~task_repeater();
  task_repeater(const task_repeater&) = delete;
  task_repeater& operator=(const task_repeater&) = delete;

  // std::system_error when no thread can be started.
  template <typename F, typename... Args>
  void add_task(std::uint64_t affinity_mask, F&& task, Args&&... args) {
    AddBound(affinity_mask,
             qsl::unique_function<bool()>(detail::invoke_t<std::decay_t<F>, std::decay_t<Args>...>{
                 std::forward<F>(task), {std::forward<Args>(args)...}}));
  }

  bool threaded() const { return threaded_; }
  std::size_t thread_count() const { return threads_.size(); }
  std::size_t stored_task_count() const { return stored_tasks_.size(); }

 private:
  void AddBound(std::uint64_t affinity_mask, qsl::unique_function<bool()> task);

  bool threaded_;
  qsl::vector<std::thread> threads_;
  qsl::vector<qsl::unique_function<bool()>> stored_tasks_;
  std::atomic<bool>* running_;
};

}  // namespace quendalith::concurrency

#endif  // QUENDALITH_FOUNDATIONS_TASK_REPEATER_H_
