#include "foundations/task_repeater.h"

#include <chrono>
#include <new>
#include <thread>

#include "foundations/allocator.h"

namespace quendalith::concurrency {

namespace {
constexpr std::chrono::milliseconds kOutOfMemoryBackoff{1};
}  // namespace

task_repeater::task_repeater(bool threaded) : threaded_(threaded) {
  void* place = Allocator::Allocate(sizeof(std::atomic<bool>));
  if (place == nullptr) throw std::bad_alloc();
  running_ = ::new (place) std::atomic<bool>(true);
}

task_repeater::~task_repeater() {
  running_->store(false, std::memory_order_seq_cst);
  for (std::thread& thread : threads_) thread.join();
  running_->~atomic();
  Allocator::Deallocate(running_, sizeof(std::atomic<bool>));
  // Stored tasks are destroyed unrun with the vector.
}

void task_repeater::AddBound(std::uint64_t affinity_mask, qsl::unique_function<bool()> task) {
  if (!threaded_) {
    stored_tasks_.push_back(std::move(task));
    return;
  }
  threads_.reserve(threads_.size() + 1);  // a failed append must not orphan a running thread
  std::atomic<bool>* running = running_;
  threads_.emplace_back(quendalith::detail::ThreadAffinityThunk{}, affinity_mask,
                        [running, task = std::move(task)]() mutable {
                          while (running->load(std::memory_order_seq_cst)) {
                            // A task that ran out of memory runs again once
                            // some is back; what it serves fails on its own.
                            try {
                              if (!task()) break;
                            } catch (const std::bad_alloc&) {
                              std::this_thread::sleep_for(kOutOfMemoryBackoff);
                            }
                          }
                        });
}

}  // namespace quendalith::concurrency
