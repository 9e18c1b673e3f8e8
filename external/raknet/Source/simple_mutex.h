// The library's plain (non-recursive) mutex and its atomic counter.
#ifndef QUENDALITH_RAKNET_SIMPLE_MUTEX_H_
#define QUENDALITH_RAKNET_SIMPLE_MUTEX_H_

#include <atomic>
#include <cstdint>
#include <mutex>

namespace RakNet {

class SimpleMutex {
 public:
  void Lock() { mutex_.lock(); }
  void Unlock() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

// Counter changed only by atomic read-modify-write; both operations return
// the value before the change.
class LocklessUint32_t {
 public:
  std::uint32_t Increment() { return value_.fetch_add(1); }
  std::uint32_t Decrement() { return value_.fetch_sub(1); }
  std::uint32_t GetValue() const { return value_.load(); }

 private:
  std::atomic<std::uint32_t> value_{0};
};

}  // namespace RakNet

#endif  // QUENDALITH_RAKNET_SIMPLE_MUTEX_H_
