#include "external/raknet/Source/signaled_event.h"

#include <chrono>

namespace RakNet {

void SignaledEvent::SetEvent() {
  if (signalled_.exchange(true)) return;  // a wake-up is already due
  // Taking the mutex orders the flag before a waiter that is between its
  // test and its sleep, so the notification cannot be lost.
  { std::lock_guard<std::mutex> lock(mutex_); }
  condition_.notify_all();
}

void SignaledEvent::WaitOnEvent(std::int32_t timeout_ms) {
  if (!signalled_.load() && timeout_ms > 0) {
    std::unique_lock<std::mutex> lock(mutex_);
    condition_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                        [this] { return signalled_.load(); });
  }
  // An exchange, not a store: it reads the value of the last SetEvent, so
  // whatever that thread queued before is visible to the caller's cycle.
  signalled_.exchange(false);
}

}  // namespace RakNet
