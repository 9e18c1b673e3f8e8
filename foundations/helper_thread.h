// HelperThread: a thread that takes one task at a time off an owner
// thread's hands, so that two cores share a long run of work while it
// lasts.
//
// The owner offers a task, goes on with its own part, then calls Reclaim:
// a task the helper has not begun comes back to the owner, who runs it
// itself; one the helper began is waited for. So the owner never depends
// on the helper being awake: an offer to a sleeping helper costs one
// wake-up call and, if the helper is still waking when the owner is
// ready, nothing more. After a task the helper stays awake (yielding its
// core) for `awake_wait`, for the next offer of a run; then it sleeps
// until an offer wakes it. An idle helper makes no wake-ups.
//
// Threads: Offer and Reclaim on one owner thread at a time; Start, Stop
// and the destructor on any other thread (Stop may run while the owner
// holds an offer: the task then comes back to the owner, or ends first).
#ifndef QUENDALITH_FOUNDATIONS_HELPER_THREAD_H_
#define QUENDALITH_FOUNDATIONS_HELPER_THREAD_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace quendalith {

class HelperThread {
 public:
  using Task = void (*)(void* context);

  explicit HelperThread(std::chrono::microseconds awake_wait) : awake_wait_(awake_wait) {}
  ~HelperThread() { Stop(); }
  HelperThread(const HelperThread&) = delete;
  HelperThread& operator=(const HelperThread&) = delete;

  // Starts the thread, pinned to `affinity_mask` (0: anywhere). Once only;
  // nothing after Stop. Throws std::system_error as std::thread does.
  void Start(std::uint64_t affinity_mask);
  // Ends the thread (after the task it runs, if any) and joins it. Later
  // offers are refused.
  void Stop();

  // Owner: hands `task(context)` to the helper. False (nothing handed) when
  // the helper is not running; the owner then runs the task itself.
  bool Offer(Task task, void* context);
  // Owner, after an accepted offer: true when the task came back unbegun
  // (the owner runs it now), false when the helper ran it to its end.
  bool Reclaim();

 private:
  enum State : std::uint32_t { kEmpty, kOffered, kRunning, kDone };

  void Run();

  const std::chrono::microseconds awake_wait_;
  std::atomic<std::uint32_t> state_{kEmpty};
  // A sleeping helper waits on `wake_` under `sleep_mutex_`; an offer takes
  // the mutex (to notify) only when it sees `sleeping_` set.
  std::mutex sleep_mutex_;
  std::condition_variable wake_;
  std::atomic<bool> sleeping_{false};
  std::atomic<bool> stop_{false};
  std::atomic<bool> started_{false};
  // Written by the owner before the offer is published.
  Task task_ = nullptr;
  void* context_ = nullptr;
  std::mutex join_mutex_;
  std::thread thread_;
};

}  // namespace quendalith

#endif  // QUENDALITH_FOUNDATIONS_HELPER_THREAD_H_
