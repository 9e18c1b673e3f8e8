// DataStructures::List: a growable array. Grows to 16 slots from none, then
// doubles; never shrinks except through Clear. Elements are copied by
// assignment, so T must be default-constructible and copyable.
#ifndef QUENDALITH_RAKNET_DS_LIST_H_
#define QUENDALITH_RAKNET_DS_LIST_H_

#include <cstdint>

namespace DataStructures {

// Keeps its elements in one heap array, with a count of elements in use and a count of slots
// allocated. Both Insert forms and Preallocate get room through Grow, which replaces the array, so
// a pointer or reference to an element does not outlive a call that grows. Removal shifts elements
// or lowers the count; vacated slots keep their old objects until they are overwritten or the
// array is freed. Indexing does no bounds check.
template <typename T>
class List {
 public:
  List() = default;
  ~List() { delete[] array_; }
  List(const List& other) { CopyFrom(other); }
  List& operator=(const List& other) {
    if (this != &other) {
      // The fields are reset before CopyFrom because it returns at once for an empty source and
      // relies on this list being empty already.
      delete[] array_;
      array_ = nullptr;
      count_ = slots_ = 0;
      CopyFrom(other);
    }
    return *this;
  }

  T& operator[](std::uint32_t i) { return array_[i]; }
  const T& operator[](std::uint32_t i) const { return array_[i]; }
  std::uint32_t Size() const { return count_; }
  std::uint32_t AllocationSize() const { return slots_; }
  bool IsEmpty() const { return count_ == 0; }

  void Insert(const T& element, const char* file = "", unsigned int line = 0) {
    if (count_ == slots_) Grow(slots_ == 0 ? 16 : slots_ * 2, file, line);
    array_[count_++] = element;
  }

  // Positions past the end append.
  void Insert(const T& element, std::uint32_t position, const char* file, unsigned int line) {
    if (position >= count_) {
      Insert(element, file, line);
      return;
    }
    if (count_ == slots_) Grow(slots_ == 0 ? 16 : slots_ * 2, file, line);
    // Runs from the end down so that no element is overwritten before it has moved: inserting c at
    // 2 in [a, b, d] first copies d to slot 3.
    for (std::uint32_t i = count_; i > position; --i) array_[i] = array_[i - 1];
    array_[position] = element;
    ++count_;
  }

  void RemoveAtIndex(std::uint32_t position) {
    if (position >= count_) return;
    for (std::uint32_t i = position; i + 1 < count_; ++i) array_[i] = array_[i + 1];
    --count_;
  }
  // Swaps the last element into the hole: O(1), order not kept.
  void RemoveAtIndexFast(std::uint32_t position) {
    if (position >= count_) return;
    array_[position] = array_[count_ - 1];
    --count_;
  }
  // Removes the first n elements in one shift.
  void RemoveFront(std::uint32_t n) {
    if (n >= count_) {
      count_ = 0;
      return;
    }
    for (std::uint32_t i = n; i < count_; ++i) array_[i - n] = array_[i];
    count_ -= n;
  }
  void RemoveFromEnd(std::uint32_t n = 1) { count_ = n >= count_ ? 0 : count_ - n; }
  // The list must not be empty. The reference points into the vacated slot, so use it before the
  // next Insert or Clear.
  T& Pop() { return array_[--count_]; }
  // Keeps the slots.
  void Clear(bool keep_slots = false, const char* = "", unsigned int = 0) {
    count_ = 0;
    if (!keep_slots) {
      delete[] array_;
      array_ = nullptr;
      slots_ = 0;
    }
  }

  void Preallocate(std::uint32_t count, const char* file, unsigned int line) {
    if (slots_ >= count) return;
    std::uint32_t target;
    if (slots_ == 0 && count <= 16) {
      target = 16;
    } else {
      // Doubles at least once, as slots_ is below count here: 16 slots and a count of 40 give 32,
      // then 64.
      target = slots_ == 0 ? 16 : slots_;
      do {
        target *= 2;
      } while (target < count);
    }
    Grow(target, file, line);
  }

 private:
  void Grow(std::uint32_t slots, const char*, unsigned int) {
    T* grown = new T[slots];
    for (std::uint32_t i = 0; i < count_; ++i) grown[i] = array_[i];
    delete[] array_;
    array_ = grown;
    slots_ = slots;
  }
  void CopyFrom(const List& other) {
    if (other.count_ == 0) return;
    array_ = new T[other.count_];
    for (std::uint32_t i = 0; i < other.count_; ++i) array_[i] = other.array_[i];
    count_ = slots_ = other.count_;
  }

  T* array_ = nullptr;
  std::uint32_t count_ = 0;
  std::uint32_t slots_ = 0;
};

}  // namespace DataStructures

#endif  // QUENDALITH_RAKNET_DS_LIST_H_
