// WakeEvent: lets other threads end one polling thread's wait early and
// tells the poller that something changed. The poller puts descriptor() in
// its poll set, calls BeginWait, then TakeWake (a change since the last
// look: re-read the state), reads the state that decides how long to wait,
// polls, then EndWait. Wake, called after a change, records it and writes
// the descriptor only while the poller is (about to be) waiting, so a busy
// poller costs the waker two atomic operations and no system call.
//
// Ordering (all sequentially consistent): the waker stores its change flag
// before it exchanges the waiting flag; the poller stores the waiting flag
// before it takes the change flag. Either the poller sees the change, or
// the waker sees the poller waiting and makes the descriptor readable.
//
// Threads: Wake from any thread; BeginWait, EndWait and descriptor() from
// the poller only.
#ifndef QUENDALITH_FOUNDATIONS_WAKE_EVENT_H_
#define QUENDALITH_FOUNDATIONS_WAKE_EVENT_H_

#include <atomic>

namespace quendalith::concurrency {

class WakeEvent {
 public:
  // Without a descriptor (eventfd failed) Wake does nothing and pollers
  // fall back to their time-outs; valid() tells.
  WakeEvent();
  ~WakeEvent();
  WakeEvent(const WakeEvent&) = delete;
  WakeEvent& operator=(const WakeEvent&) = delete;

  bool valid() const { return descriptor_ >= 0; }
  int descriptor() const { return descriptor_; }

  void BeginWait() { waiting_.store(true, std::memory_order_seq_cst); }
  // True when Wake was called since the last TakeWake or EndWait.
  bool TakeWake() { return changed_.exchange(false, std::memory_order_seq_cst); }
  // Clears the waiting flag and consumes the descriptor's wake-up; true
  // when Wake was called since the last look.
  bool EndWait();
  void Wake();

 private:
  int descriptor_ = -1;
  std::atomic<bool> changed_{false};
  std::atomic<bool> waiting_{false};
  std::atomic<bool> signalled_{false};
};

}  // namespace quendalith::concurrency

#endif  // QUENDALITH_FOUNDATIONS_WAKE_EVENT_H_
