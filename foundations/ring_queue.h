// A first-in first-out queue of small trivially copyable entries in one
// array of a power-of-two size, grown by doubling. Unlike a deque it asks
// the allocator for nothing while it stays within its size, so one thread
// filling it and another draining it (under a lock) never free each
// other's blocks, and a run of entries lies in consecutive lines.
#ifndef QUENDALITH_FOUNDATIONS_RING_QUEUE_H_
#define QUENDALITH_FOUNDATIONS_RING_QUEUE_H_

#include <cstddef>
#include <type_traits>
#include <utility>

#include "foundations/prefetch.h"
#include "foundations/qsl_containers.h"

namespace quendalith {

template <typename T>
class RingQueue {
  static_assert(std::is_trivially_copyable_v<T>, "entries are moved with plain copies");

 public:
  // The array is kept when the queue empties up to this many entries; a
  // larger one, left by a rare flood, goes then.
  static constexpr std::size_t kKeptCapacity = 4096;

  bool empty() const { return head_ == tail_; }
  std::size_t size() const { return tail_ - head_; }
  std::size_t capacity() const { return slots_.size(); }

  T& front() { return slots_[head_ & mask_]; }
  const T& front() const { return slots_[head_ & mask_]; }
  T& back() { return slots_[(tail_ - 1) & mask_]; }
  // The entry `i` places behind the front.
  T& operator[](std::size_t i) { return slots_[(head_ + i) & mask_]; }
  const T& operator[](std::size_t i) const { return slots_[(head_ + i) & mask_]; }

  // Room for `n` entries in all, so that pushing up to them cannot throw.
  void reserve(std::size_t n) {
    if (n > slots_.size()) Grow(n);
  }
  // Asks for the line of the slot `ahead` places past the back, for
  // writing: the other thread read those slots last, so a run of pushes
  // that asks some places ahead overlaps the lines' transfers instead of
  // stalling on each in turn.
  void PrefetchPush(std::size_t ahead) const {
    if (!slots_.empty()) PrefetchForWrite(&slots_[(tail_ + ahead) & mask_]);
  }
  void push_back(const T& entry) {
    if (size() == slots_.size()) Grow(size() + 1);
    slots_[tail_ & mask_] = entry;
    ++tail_;
  }
  void pop_front() {
    ++head_;
    if (head_ == tail_) Emptied();
  }
  void pop_back() {
    --tail_;
    if (head_ == tail_) Emptied();
  }
  void clear() {
    head_ = tail_ = 0;
    Emptied();
  }

 private:
  void Grow(std::size_t n) {
    std::size_t grown = slots_.empty() ? 16 : slots_.size() * 2;
    while (grown < n) grown *= 2;
    qsl::vector<T> larger(grown);
    const std::size_t count = size();
    for (std::size_t i = 0; i < count; ++i) larger[i] = (*this)[i];
    slots_ = std::move(larger);
    mask_ = grown - 1;
    head_ = 0;
    tail_ = count;
  }
  void Emptied() {
    head_ = tail_ = 0;
    if (slots_.size() > kKeptCapacity) {
      qsl::vector<T>().swap(slots_);
      mask_ = 0;
    }
  }

  qsl::vector<T> slots_;
  // Positions that only grow (they restart at 0 whenever the queue
  // empties); the slot of a position is position & mask_.
  std::size_t head_ = 0;
  std::size_t tail_ = 0;
  std::size_t mask_ = 0;
};

}  // namespace quendalith

#endif  // QUENDALITH_FOUNDATIONS_RING_QUEUE_H_
