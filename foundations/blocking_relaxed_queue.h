// concurrency::blocking_relaxed_queue: a bounded multi-producer,
// multi-consumer queue made of the lock-free concurrentqueue and two
// semaphores: free slots (capacity, all free) and items (capacity, none
// free). Order is first in, first out per producing thread; items of
// different producers may interleave.
//
// - push waits while the queue is full; pop waits while it is empty. A
//   queue of capacity 0 never holds an item: push fails and pop returns
//   nothing at once, without waiting.
// - shutdown ends every wait for good: a push then fails at once (once no
//   free slot is left), a pop still returns the items already queued and
//   reports none only when the queue is empty.
// - A push that fails (shut down, or no memory for the lock-free queue's
//   blocks) returns false and leaves the element with the caller: it is
//   not moved from, so the caller can retry, report or drop it.
// - A pop that holds an item unit always returns an item: the lock-free
//   queue may fail a dequeue spuriously while items of other producers are
//   in flight, and "nothing" would be read as shutdown.
// - The destructor destroys the elements still queued. No operation may
//   run concurrently with it.
//
// Memory: blocks of 32 elements from Allocator::Malloc/Free. Once a
// producing thread has its sub-queue and a block, pushing and popping reuse
// emptied blocks without allocating.
#ifndef QUENDALITH_FOUNDATIONS_BLOCKING_RELAXED_QUEUE_H_
#define QUENDALITH_FOUNDATIONS_BLOCKING_RELAXED_QUEUE_H_

#include <concurrentqueue/concurrentqueue.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <thread>
#include <utility>

#include "foundations/allocator.h"
#include "foundations/semaphore.h"

namespace quendalith::concurrency {

struct relaxed_queue_default_traits : moodycamel::ConcurrentQueueDefaultTraits {
  static const std::size_t BLOCK_SIZE = 32;
  static inline void* malloc(std::size_t size) { return Allocator::Malloc(size); }
  static inline void free(void* pointer) { Allocator::Free(pointer); }
};

// `Queue` is the lock-free queue underneath; only tests choose another.
template <typename T, typename Traits = relaxed_queue_default_traits,
          typename Queue = moodycamel::ConcurrentQueue<T, Traits>>
class blocking_relaxed_queue {
 public:
  using value_type = T;

  explicit blocking_relaxed_queue(std::uint64_t capacity)
      : free_slots_(capacity, 0), items_(capacity, capacity) {}
  blocking_relaxed_queue(const blocking_relaxed_queue&) = delete;
  blocking_relaxed_queue& operator=(const blocking_relaxed_queue&) = delete;

  // Waits for a free slot. False when shut down or out of memory; `item` is
  // then untouched.
  [[nodiscard]] bool push(T&& item) { return Enqueue(free_slots_.acquire(1), std::move(item)); }
  [[nodiscard]] bool push(const T& item) {
    T copy(item);
    return push(std::move(copy));
  }
  // Moves items[0..n) in, in order, taking as many free slots at a time as
  // there are (one wait and one wake-up per run instead of per item); waits
  // only while none is free. Returns how many went in: fewer than n once
  // shut down or out of memory, and items[result..n) are then untouched.
  std::size_t push_bulk(T* items, std::size_t n) {
    std::size_t pushed = 0;
    while (pushed < n) {
      const std::uint64_t slots = free_slots_.acquire(n - pushed);
      if (slots == 0) break;
      if (!queue_.enqueue_bulk(std::make_move_iterator(items + pushed), slots)) {
        free_slots_.release(slots);
        break;
      }
      pushed += slots;
      items_.release(slots);
    }
    return pushed;
  }
  // Never waits: false also when the queue is full.
  [[nodiscard]] bool try_push(T&& item) {
    return Enqueue(free_slots_.try_acquire(1), std::move(item));
  }

  // Waits for an item; nothing once the queue is shut down and empty.
  std::optional<T> pop() { return Dequeue(items_.acquire(1)); }
  // Never waits: nothing also when the queue is empty.
  std::optional<T> try_pop() { return Dequeue(items_.try_acquire(1)); }
  // Waits for an item, then takes every queued item up to `max` into
  // items[0..n) at once, freeing their slots together. Returns n; 0 once
  // the queue is shut down and empty (or for max 0).
  std::size_t pop_bulk(T* items, std::size_t max) {
    const std::uint64_t units = items_.acquire(max);
    if (units == 0) return 0;
    // As Dequeue: every unit stands for a completed enqueue.
    std::size_t taken = 0;
    while (taken < units) {
      const std::size_t got = queue_.try_dequeue_bulk(items + taken, units - taken);
      if (got == 0) std::this_thread::yield();
      taken += got;
    }
    free_slots_.release(units);
    return taken;
  }
  // Waits at most until `deadline` (steady clock).
  std::optional<T> pop_until(std::chrono::steady_clock::time_point deadline) {
    return Dequeue(items_.acquire_until(1, deadline));
  }
  std::optional<T> pop_for(std::chrono::milliseconds timeout) {
    const auto now = std::chrono::steady_clock::now();
    const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::time_point::max() - now);
    return pop_until(timeout >= room ? std::chrono::steady_clock::time_point::max()
                                     : now + timeout);
  }

  // Wakes every waiting push and pop; later waits end at once.
  void shutdown() {
    free_slots_.shutdown();
    items_.shutdown();
  }
  bool is_shut_down() const { return items_.is_shut_down(); }

  // Elements queued (and not yet claimed by a pop).
  std::uint64_t size() const { return items_.available(); }
  std::uint64_t capacity() const { return items_.maximum(); }

 private:
  bool Enqueue(std::uint64_t slot, T&& item) {
    if (slot == 0) return false;
    // The lock-free queue moves from `item` only once its block is secured.
    if (!queue_.enqueue(std::move(item))) {
      free_slots_.release(1);
      return false;
    }
    items_.release(1);
    return true;
  }

  std::optional<T> Dequeue(std::uint64_t unit) {
    if (unit == 0) return std::nullopt;
    // Holding an item unit means one enqueue has completed for us; keep
    // trying until it comes out.
    std::optional<T> item;
    while (!queue_.try_dequeue(item)) std::this_thread::yield();
    free_slots_.release(1);
    return item;
  }

  Queue queue_;
  semaphore free_slots_;
  semaphore items_;
};

}  // namespace quendalith::concurrency

#endif  // QUENDALITH_FOUNDATIONS_BLOCKING_RELAXED_QUEUE_H_
