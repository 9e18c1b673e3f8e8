// Auto-reset event that wakes the peer's update thread early. Any thread
// may SetEvent; one thread waits. Waits run on the monotonic clock.
#ifndef QUENDALITH_RAKNET_SIGNALED_EVENT_H_
#define QUENDALITH_RAKNET_SIGNALED_EVENT_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace RakNet {

class SignaledEvent {
 public:
  // Kept for the peer's start/stop sequence; the event works without them.
  void InitEvent() {}
  void CloseEvent() {}
  void SetEvent();
  // Returns when the event is set or after `timeout_ms` (0 or less: at
  // once); in either case the flag is clear afterwards.
  void WaitOnEvent(std::int32_t timeout_ms);

 private:
  std::mutex mutex_;
  std::condition_variable condition_;
  // Set without the mutex when already set: a burst of SetEvent calls
  // (one per queued send) then costs one wake-up, not one each.
  std::atomic<bool> signalled_{false};
};

}  // namespace RakNet

#endif  // QUENDALITH_RAKNET_SIGNALED_EVENT_H_
