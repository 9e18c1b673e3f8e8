// CPU affinity for the library's own threads. Thread bodies are started as
// (ThreadAffinityThunk, mask, body, args...): the new thread applies the
// mask first, then runs the body.
#ifndef QUENDALITH_FOUNDATIONS_THREAD_AFFINITY_H_
#define QUENDALITH_FOUNDATIONS_THREAD_AFFINITY_H_

#include <cstdint>
#include <functional>
#include <utility>

namespace quendalith::detail {

// Pins the calling thread to the CPUs whose bits are set (bit i = CPU i,
// CPUs 0 to 63). A mask of 0 changes nothing. Best effort: a mask naming
// only CPUs the process may not use leaves the thread where it was.
void SetCurrentThreadAffinityMask(std::uint64_t mask) noexcept;

struct ThreadAffinityThunk {
  template <typename Body, typename... Args>
  decltype(auto) operator()(std::uint64_t mask, Body&& body, Args&&... args) const {
    SetCurrentThreadAffinityMask(mask);
    return std::invoke(std::forward<Body>(body), std::forward<Args>(args)...);
  }
};

}  // namespace quendalith::detail

#endif  // QUENDALITH_FOUNDATIONS_THREAD_AFFINITY_H_
