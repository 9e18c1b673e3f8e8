// WakeEvent: lets other threads end one polling thread's wait early. The
// poller puts descriptor() in its poll set, calls BeginWait before it
// reads the state that decides how long to wait, polls, then EndWait.
// Wake, called after another thread changed that state, writes the
// descriptor only while the poller is (about to be) waiting, so a busy
// poller costs the waker one atomic exchange and no system call.
//
// Ordering: BeginWait's store and Wake's exchange are sequentially
// consistent. A waker whose exchange comes first has its change seen by
// the poller's reads after BeginWait; one whose exchange comes later finds
// the flag set and makes the descriptor readable, so the poll returns.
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
  // Clears the flag and consumes a pending wake-up; true when there was one.
  bool EndWait();
  void Wake();

 private:
  int descriptor_ = -1;
  std::atomic<bool> waiting_{false};
  std::atomic<bool> signalled_{false};
};

}  // namespace quendalith::concurrency

#endif  // QUENDALITH_FOUNDATIONS_WAKE_EVENT_H_
