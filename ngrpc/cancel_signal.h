// A one-way "give up" flag that a blocked call can sleep on: another
// thread's Cancel sets the flag and makes the descriptor readable, so a
// poll that watches it wakes at once instead of running on to its
// time-out. The owner keeps the signal alive while any call may read it.
//
// Without a descriptor (none could be made) waits fall back to short
// steps that look at the flag.
#ifndef QUENDALITH_NGRPC_CANCEL_SIGNAL_H_
#define QUENDALITH_NGRPC_CANCEL_SIGNAL_H_

#include <atomic>
#include <cstdint>

namespace quendalith::ngrpc {

class CancelSignal {
 public:
  // Longest sleep of a wait that cannot watch the descriptor.
  static constexpr std::uint64_t kFallbackStepMs = 20;

  CancelSignal();
  ~CancelSignal();
  CancelSignal(const CancelSignal&) = delete;
  CancelSignal& operator=(const CancelSignal&) = delete;

  // Any thread, any number of times.
  void Cancel();
  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }
  // Readable once cancelled; -1 when there is none.
  int descriptor() const { return descriptor_; }

 private:
  std::atomic<bool> cancelled_{false};
  int descriptor_ = -1;
};

// True when `signal` (may be null) was cancelled.
inline bool IsCancelled(const CancelSignal* signal) {
  return signal != nullptr && signal->cancelled();
}

}  // namespace quendalith::ngrpc

#endif  // QUENDALITH_NGRPC_CANCEL_SIGNAL_H_
