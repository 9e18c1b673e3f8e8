#include "external/raknet/Source/signaled_event.h"

#include <chrono>

namespace RakNet {

void SignaledEvent::SetEvent() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    signalled_ = true;
  }
  condition_.notify_all();
}

void SignaledEvent::WaitOnEvent(std::int32_t timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (timeout_ms > 0) {
    condition_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return signalled_; });
  }
  signalled_ = false;
}

}  // namespace RakNet
