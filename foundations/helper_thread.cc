#include "foundations/helper_thread.h"

#include <algorithm>

#include "foundations/spin_wait.h"
#include "foundations/thread_affinity.h"

namespace quendalith {
namespace {

constexpr std::chrono::microseconds kSpinWait{20};

}  // namespace

void HelperThread::Start(std::uint64_t affinity_mask) {
  std::lock_guard lock(join_mutex_);
  if (thread_.joinable() || stop_.load()) return;
  thread_ = std::thread([this, affinity_mask] {
    detail::SetCurrentThreadAffinityMask(affinity_mask);
    Run();
  });
  started_.store(true, std::memory_order_release);
}

void HelperThread::Stop() {
  std::lock_guard lock(join_mutex_);
  stop_.store(true, std::memory_order_seq_cst);
  {
    std::lock_guard sleep_lock(sleep_mutex_);
    wake_.notify_one();
  }
  if (thread_.joinable()) thread_.join();
}

bool HelperThread::Offer(Task task, void* context) {
  if (!started_.load(std::memory_order_acquire) || stop_.load(std::memory_order_acquire)) {
    return false;
  }
  task_ = task;
  context_ = context;
  state_.store(kOffered, std::memory_order_seq_cst);
  // Paired with the helper's store of `sleeping_` and its look at the
  // state: one of the two sides sees the other's store. The mutex makes
  // sure a helper about to wait is waiting before it is notified.
  if (sleeping_.load(std::memory_order_seq_cst)) {
    std::lock_guard sleep_lock(sleep_mutex_);
    wake_.notify_one();
  }
  return true;
}

bool HelperThread::Reclaim() {
  std::uint32_t expected = kOffered;
  if (state_.compare_exchange_strong(expected, kEmpty, std::memory_order_acq_rel)) return true;
  // Begun: it usually ends within microseconds of the owner's own part.
  while (!SpinUntil([this] { return state_.load(std::memory_order_acquire) == kDone; },
                    std::chrono::microseconds(50))) {
    std::this_thread::yield();
  }
  state_.store(kEmpty, std::memory_order_relaxed);
  return false;
}

void HelperThread::Run() {
  const auto offered_or_stopped = [this] {
    return state_.load(std::memory_order_seq_cst) == kOffered ||
           stop_.load(std::memory_order_seq_cst);
  };
  // The owner's next offer usually comes within microseconds of the last
  // task's end: looked for without giving the core up at first (a yield is
  // a system call, slower than the offer), then yielding between looks.
  const auto spin_wait = std::min<std::chrono::microseconds>(awake_wait_, kSpinWait);
  for (;;) {
    if (!SpinUntil(offered_or_stopped, spin_wait) &&
        !YieldUntil(offered_or_stopped, awake_wait_ - spin_wait)) {
      std::unique_lock sleep_lock(sleep_mutex_);
      sleeping_.store(true, std::memory_order_seq_cst);
      while (!offered_or_stopped()) wake_.wait(sleep_lock);
      sleeping_.store(false, std::memory_order_relaxed);
      continue;
    }
    if (stop_.load(std::memory_order_acquire)) return;  // an offer stays for the owner
    std::uint32_t expected = kOffered;
    if (!state_.compare_exchange_strong(expected, kRunning, std::memory_order_acq_rel)) continue;
    task_(context_);
    state_.store(kDone, std::memory_order_release);
  }
}

}  // namespace quendalith
