// Test support: an allocator that counts what passes through the process
// record and can fail chosen allocations. Installed through the exported
// Worker_Alpha_SetAllocator for the lifetime of the object; the previous
// record is restored on destruction. Counters are atomic, so threaded tests
// may use it; only one may be alive at a time.
#ifndef QUENDALITH_FOUNDATIONS_TESTING_COUNTING_ALLOCATOR_H_
#define QUENDALITH_FOUNDATIONS_TESTING_COUNTING_ALLOCATOR_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <thread>

#include "foundations/allocator.h"
#include "quendalith/c_worker.h"

namespace quendalith::testing_support {

class CountingAllocator {
 public:
  CountingAllocator() : previous_(*GetUnderlyingAllocator()) {
    worker::c::Worker_Alpha_SetAllocator(&AllocateHook, &DeallocateHook, this);
  }
  ~CountingAllocator() { Allocator::SetUnderlyingAllocator(previous_); }
  CountingAllocator(const CountingAllocator&) = delete;
  CountingAllocator& operator=(const CountingAllocator&) = delete;

  // The next n allocations return null (without reaching operator new).
  void FailNextAllocations(int n) { fail_next_.store(n); }
  // Allocation number `index` (1-based, counted from now) returns null.
  void FailAllocationNumber(std::int64_t index) {
    fail_at_.store(allocations_.load() + index);
  }
  // The two cases of an allocation sweep: 0 fails every allocation from
  // now on, n > 0 allocation number n alone.
  void FailEveryOrNumber(std::int64_t n) {
    if (n == 0) {
      FailNextAllocations(1 << 30);
    } else {
      FailAllocationNumber(n);
    }
  }
  // The next allocation of `size` bytes (or of `size` and more, with
  // `or_larger`) returns null.
  void FailNextAllocationOf(std::size_t size, bool or_larger = false) {
    fail_size_.store(size);
    fail_or_larger_.store(or_larger);
    fail_size_armed_.store(true);
  }
  // From now on only the calling thread's allocations are counted and can
  // fail; other threads' (a connection's writer) pass through uncounted, so
  // that a sweep over one call's allocations is the same every run.
  void CountOnlyThisThread() {
    only_thread_.store(std::this_thread::get_id());
    thread_filtered_.store(true);
  }

  // Allocations failed on purpose so far.
  std::int64_t failures() const { return failures_.load(); }
  // Allocations of more than `size` bytes are counted apart from now on
  // (large_allocations).
  void CountAllocationsAbove(std::size_t size) { large_above_.store(size); }
  std::int64_t large_allocations() const { return large_allocations_.load(); }

  void* state() { return this; }
  std::int64_t allocations() const { return allocations_.load(); }
  std::int64_t deallocations() const { return deallocations_.load(); }
  std::int64_t outstanding_bytes() const { return outstanding_.load(); }
  // The most bytes outstanding at once since construction or ResetPeak.
  std::int64_t peak_bytes() const { return peak_.load(); }
  void ResetPeak() { peak_.store(outstanding_.load()); }
  std::size_t last_allocation_size() const { return last_allocation_size_.load(); }
  std::size_t last_deallocation_size() const { return last_deallocation_size_.load(); }
  void* last_state() const { return last_state_.load(); }

 private:
  static void* AllocateHook(std::size_t size, void* state) {
    auto* self = static_cast<CountingAllocator*>(state);
    self->last_state_.store(state);
    if (self->thread_filtered_.load() && std::this_thread::get_id() != self->only_thread_.load()) {
      self->outstanding_ += static_cast<std::int64_t>(size);
      return ::operator new(size);
    }
    const std::int64_t number = ++self->allocations_;
    int fail = self->fail_next_.load();
    while (fail > 0) {
      if (self->fail_next_.compare_exchange_weak(fail, fail - 1)) return self->Failed();
    }
    if (number == self->fail_at_.load()) return self->Failed();
    const std::size_t fail_size = self->fail_size_.load();
    if ((size == fail_size || (self->fail_or_larger_.load() && size > fail_size)) &&
        self->fail_size_armed_.exchange(false)) {
      return self->Failed();
    }
    self->last_allocation_size_.store(size);
    if (size > self->large_above_.load()) ++self->large_allocations_;
    const std::int64_t now = self->outstanding_ += static_cast<std::int64_t>(size);
    std::int64_t peak = self->peak_.load();
    while (now > peak && !self->peak_.compare_exchange_weak(peak, now)) {
    }
    return ::operator new(size);
  }
  void* Failed() {
    ++failures_;
    return nullptr;
  }
  static void DeallocateHook(void* pointer, std::size_t size, void* state) {
    auto* self = static_cast<CountingAllocator*>(state);
    self->last_state_.store(state);
    ++self->deallocations_;
    self->last_deallocation_size_.store(size);
    self->outstanding_ -= static_cast<std::int64_t>(size);
    ::operator delete(pointer);
  }

  Allocator::UnderlyingAllocator previous_;
  std::atomic<std::int64_t> allocations_{0};
  std::atomic<std::int64_t> deallocations_{0};
  std::atomic<std::int64_t> outstanding_{0};
  std::atomic<std::int64_t> peak_{0};
  std::atomic<std::size_t> last_allocation_size_{0};
  std::atomic<std::size_t> last_deallocation_size_{0};
  std::atomic<void*> last_state_{nullptr};
  std::atomic<int> fail_next_{0};
  std::atomic<std::int64_t> fail_at_{-1};
  std::atomic<std::size_t> fail_size_{0};
  std::atomic<bool> fail_or_larger_{false};
  std::atomic<bool> fail_size_armed_{false};
  std::atomic<std::int64_t> failures_{0};
  std::atomic<std::size_t> large_above_{SIZE_MAX};
  std::atomic<std::int64_t> large_allocations_{0};
  std::atomic<bool> thread_filtered_{false};
  std::atomic<std::thread::id> only_thread_{};
};

}  // namespace quendalith::testing_support

#endif  // QUENDALITH_FOUNDATIONS_TESTING_COUNTING_ALLOCATOR_H_
