#include "shunt/tcp/sealing_thread.h"

#include <algorithm>
#include <system_error>

#include "foundations/spin_wait.h"

namespace quendalith::shunt::connection {
namespace {

// The writer's next batch usually comes within microseconds: looked for
// without giving the core up at first, then yielding between looks.
constexpr std::chrono::microseconds kSpinWait{20};

}  // namespace

bool SealingThread::Take(std::size_t stream, ByteBuffer& payload) {
  std::unique_lock lock(mutex_);
  if (stop_) return false;
  if (pending_ == 0 && (payload.size() < min_bytes_ || !Ready(lock))) return false;
  // Room first: a failed allocation leaves the payload to the caller.
  if (jobs_.size() == jobs_.capacity()) jobs_.reserve(std::max<std::size_t>(8, 2 * jobs_.size()));
  jobs_.push_back(Job{stream, std::move(payload)});
  ++pending_;
  ++taken_;
  posted_.store(true, std::memory_order_release);
  return true;
}

bool SealingThread::Ready(std::unique_lock<std::mutex>&) {
  if (awake_) return true;
  if (!started_) {
    started_ = true;
    try {
      thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
      stop_ = true;  // no thread: every write is sealed by its caller
    }
    return false;
  }
  // Asleep: awake for the writes that follow this one.
  wake_requested_ = true;
  wake_.notify_one();
  return false;
}

void SealingThread::Drain() {
  std::unique_lock lock(mutex_);
  // Writes taken later do not hold the caller up.
  const std::size_t target = taken_;
  drained_.wait(lock, [&] { return sealed_ >= target; });
}

void SealingThread::Stop() {
  std::lock_guard join_lock(join_mutex_);
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
    posted_.store(true, std::memory_order_release);
    wake_.notify_one();
  }
  if (thread_.joinable()) thread_.join();
}

std::size_t SealingThread::pending() const {
  std::lock_guard lock(mutex_);
  return pending_;
}

std::size_t SealingThread::taken() const {
  std::lock_guard lock(mutex_);
  return taken_;
}

void SealingThread::Run() {
  qsl::vector<Job> batch;
  const auto posted = [this] { return posted_.load(std::memory_order_acquire); };
  const auto spin_wait = std::min<std::chrono::microseconds>(awake_wait_, kSpinWait);
  std::unique_lock lock(mutex_);
  awake_ = true;
  for (;;) {
    if (jobs_.empty()) {
      if (stop_) break;
      lock.unlock();
      (void)(SpinUntil(posted, spin_wait) || YieldUntil(posted, awake_wait_ - spin_wait));
      lock.lock();
      if (jobs_.empty() && !stop_) {
        // Writes are refused from here until a caller wakes us.
        awake_ = false;
        wake_.wait(lock, [this] { return stop_ || !jobs_.empty() || wake_requested_; });
        wake_requested_ = false;
        awake_ = true;
      }
      posted_.store(false, std::memory_order_relaxed);
      continue;
    }
    batch.swap(jobs_);
    posted_.store(false, std::memory_order_relaxed);
    lock.unlock();
    for (Job& job : batch) seal_(owner_, job.stream, job.payload);
    const std::size_t sealed = batch.size();
    batch.clear();
    lock.lock();
    pending_ -= sealed;
    sealed_ += sealed;
    drained_.notify_all();
  }
  awake_ = false;
}

}  // namespace quendalith::shunt::connection
