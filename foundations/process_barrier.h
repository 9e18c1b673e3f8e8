// A barrier split between a frequent side and a rare one: the frequent
// side orders its own store before its own load at no cost (a compiler
// barrier), and the rare side makes every thread of the process pass a
// full barrier (membarrier), so of two threads that each write one word
// and then read the other's, at least one reads the other's write. Where
// the system offers no such call (an old kernel, a sandbox that refuses
// it), Available() is false and callers order both sides themselves.
#ifndef QUENDALITH_FOUNDATIONS_PROCESS_BARRIER_H_
#define QUENDALITH_FOUNDATIONS_PROCESS_BARRIER_H_

#include <atomic>

namespace quendalith::process_barrier {

namespace detail {
// -1 until asked, then 0 or 1.
inline std::atomic<signed char> available{-1};
bool AskAvailable();
}  // namespace detail

// Whether the rare side's barrier works in this process; asks the system
// once (and registers the process for it), then a load (a root's end asks).
inline bool Available() {
  const signed char known = detail::available.load(std::memory_order_relaxed);
  return known >= 0 ? known != 0 : detail::AskAvailable();
}

// The frequent side: between its store and its load.
inline void Light() { std::atomic_signal_fence(std::memory_order_seq_cst); }

// The rare side: between its store and its load. Only where Available().
void Heavy();

}  // namespace quendalith::process_barrier

#endif  // QUENDALITH_FOUNDATIONS_PROCESS_BARRIER_H_
