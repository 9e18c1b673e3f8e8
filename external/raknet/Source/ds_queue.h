// DataStructures::Queue: a ring buffer that doubles when full. Pop and Peek
// expect a non-empty queue.
#ifndef QUENDALITH_RAKNET_DS_QUEUE_H_
#define QUENDALITH_RAKNET_DS_QUEUE_H_

#include <cstdint>
#include <new>

namespace DataStructures {

template <typename T>
class Queue {
 public:
  Queue() = default;
  ~Queue() { delete[] array_; }
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  std::uint32_t Size() const { return tail_ >= head_ ? tail_ - head_ : slots_ - head_ + tail_; }
  bool IsEmpty() const { return head_ == tail_; }
  std::uint32_t AllocationSize() const { return slots_; }

  // Grows before it stores: out of memory leaves the queue as it was (a
  // ring filled to the last slot would read as empty).
  void Push(const T& element, const char* = "", unsigned int = 0) {
    if (slots_ == 0) {
      array_ = new T[16];
      slots_ = 16;
      head_ = tail_ = 0;
    } else if (Size() + 1 == slots_) {
      Compact(slots_ * 2);
    }
    array_[tail_++] = element;
    if (tail_ == slots_) tail_ = 0;
  }

  T Pop() {
    const std::uint32_t at = head_;
    head_ = head_ + 1 == slots_ ? 0 : head_ + 1;
    return array_[at];
  }
  T& Peek() { return array_[head_]; }
  // Element i counted from the oldest.
  T& operator[](std::uint32_t i) { return array_[(head_ + i) % slots_]; }
  const T& operator[](std::uint32_t i) const { return array_[(head_ + i) % slots_]; }

  void RemoveAtIndex(std::uint32_t position) {
    const std::uint32_t size = Size();
    if (position >= size) return;
    for (std::uint32_t i = position; i + 1 < size; ++i) (*this)[i] = (*this)[i + 1];
    tail_ = tail_ == 0 ? slots_ - 1 : tail_ - 1;
  }

  // Frees the array only when it has grown past 32 slots.
  void Clear(const char* = "", unsigned int = 0) {
    if (slots_ > 32) {
      delete[] array_;
      array_ = nullptr;
      slots_ = 0;
    }
    head_ = tail_ = 0;
  }

  // Empties the queue into a fresh array of exactly `slots` slots (at
  // least 1); without memory for it, into the array it has (a release
  // path: it must not throw, nor leave a freed array behind).
  void ClearAndForceAllocation(std::uint32_t slots, const char* = "", unsigned int = 0) noexcept {
    const std::uint32_t count = slots == 0 ? 1 : slots;
    T* fresh = new (std::nothrow) T[count];
    if (fresh != nullptr) {
      delete[] array_;
      array_ = fresh;
      slots_ = count;
    }
    head_ = tail_ = 0;
  }

  // Moves the content into an array of `slots` slots (> Size()).
  void Compact(std::uint32_t slots) {
    const std::uint32_t size = Size();
    T* moved = new T[slots];
    for (std::uint32_t i = 0; i < size; ++i) moved[i] = (*this)[i];
    delete[] array_;
    array_ = moved;
    slots_ = slots;
    head_ = 0;
    tail_ = size;
  }

 private:
  T* array_ = nullptr;
  std::uint32_t head_ = 0;
  std::uint32_t tail_ = 0;
  std::uint32_t slots_ = 0;
};

}  // namespace DataStructures

#endif  // QUENDALITH_RAKNET_DS_QUEUE_H_
