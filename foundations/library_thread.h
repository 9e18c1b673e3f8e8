// RunLibraryThread: the entry of a thread the library starts. Nothing above
// a thread's body catches, so a std::bad_alloc leaving it would end the
// host's process; here it goes to `on_out_of_memory` instead, which fails
// what the thread served (its connection or attempt) without allocating.
// The thread is pinned to `affinity_mask` first (0: left where it is).
//
// Other exceptions still end the process: they are faults, not a host out
// of memory. Bodies that catch their own bad_alloc keep doing so; this is
// the last line, for what their handlers and noexcept-free paths miss.
#ifndef QUENDALITH_FOUNDATIONS_LIBRARY_THREAD_H_
#define QUENDALITH_FOUNDATIONS_LIBRARY_THREAD_H_

#include <cstdint>
#include <functional>
#include <new>
#include <type_traits>
#include <utility>

#include "foundations/thread_affinity.h"

namespace quendalith::detail {

template <typename Body, typename OnOutOfMemory>
void RunLibraryThread(std::uint64_t affinity_mask, Body&& body,
                      OnOutOfMemory&& on_out_of_memory) noexcept {
  static_assert(std::is_nothrow_invocable_v<OnOutOfMemory&>,
                "the out-of-memory handler runs where nothing may throw");
  SetCurrentThreadAffinityMask(affinity_mask);
  try {
    std::invoke(std::forward<Body>(body));
  } catch (const std::bad_alloc&) {
    on_out_of_memory();
  }
}

}  // namespace quendalith::detail

#endif  // QUENDALITH_FOUNDATIONS_LIBRARY_THREAD_H_
