// SealingThread: encrypts and queues a secured connection's large writes on
// a thread of its own, so that the writer packs the next batch while the
// last one is sealed. Each write is sealed in the order it was taken, after
// every write taken before it; a write it refuses is sealed by the caller.
//
// It takes a write only while its thread is awake (it stays awake for
// `awake_wait` after its last write): the first large write after a quiet
// spell is refused, starts or wakes the thread and is sealed by the caller,
// so a lone flush never waits for a wake-up. While writes it took are
// pending it takes every write, small ones too, so none overtakes them.
// The thread is started by the first large write and runs on that thread's
// cores. An idle sealing thread sleeps and makes no wake-ups.
//
// Threads: every call from any thread; the writes one thread makes are
// sealed in its order (a refused one by that thread before it writes
// again). `seal` runs on the sealing thread.
#ifndef QUENDALITH_SHUNT_TCP_SEALING_THREAD_H_
#define QUENDALITH_SHUNT_TCP_SEALING_THREAD_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

#include "foundations/qsl_containers.h"
#include "shunt/tcp/buffered_socket.h"

namespace quendalith::shunt::connection {

class SealingThread {
 public:
  // Seals `payload` for stream `stream` and hands the records on.
  using Seal = void (*)(void* owner, std::size_t stream, ByteBuffer& payload);

  SealingThread(Seal seal, void* owner, std::size_t min_bytes, std::chrono::microseconds awake_wait)
      : seal_(seal), owner_(owner), min_bytes_(min_bytes), awake_wait_(awake_wait) {}
  ~SealingThread() { Stop(); }
  SealingThread(const SealingThread&) = delete;
  SealingThread& operator=(const SealingThread&) = delete;

  // True when the write was taken (`payload` is moved from); false when the
  // caller seals it now, which keeps the order.
  bool Take(std::size_t stream, ByteBuffer& payload);
  // Returns once every write taken before the call is sealed.
  void Drain();
  // Seals what was taken, ends the thread and joins it; later writes are
  // refused.
  void Stop();

  // Writes taken and not yet sealed, and writes taken in all (tests).
  std::size_t pending() const;
  std::size_t taken() const;

 private:
  struct Job {
    std::size_t stream;
    ByteBuffer payload;
  };

  void Run();
  // Under the mutex: starts the thread or wakes it; false when it cannot
  // take writes now.
  bool Ready(std::unique_lock<std::mutex>& lock);

  const Seal seal_;
  void* const owner_;
  const std::size_t min_bytes_;
  const std::chrono::microseconds awake_wait_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;     // the thread waits for writes here
  std::condition_variable drained_;  // Drain waits here
  qsl::vector<Job> jobs_;
  std::size_t pending_ = 0;  // taken, not sealed yet
  std::size_t taken_ = 0;    // in all
  std::size_t sealed_ = 0;   // in all
  bool awake_ = false;       // the thread looks for writes without sleeping
  bool wake_requested_ = false;
  bool started_ = false;
  bool stop_ = false;
  // Set with every write taken and by Stop: the awake thread looks at it,
  // not at the mutex.
  std::atomic<bool> posted_{false};
  std::mutex join_mutex_;
  std::thread thread_;
};

}  // namespace quendalith::shunt::connection

#endif  // QUENDALITH_SHUNT_TCP_SEALING_THREAD_H_
