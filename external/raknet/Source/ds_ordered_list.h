// DataStructures::OrderedList: a List kept in ascending key order, searched
// by binary search. The comparison takes (key, element) and returns < 0,
// 0 or > 0 as the key sorts before, at or after the element.
#ifndef QUENDALITH_RAKNET_DS_ORDERED_LIST_H_
#define QUENDALITH_RAKNET_DS_ORDERED_LIST_H_

#include <cstdint>

#include "external/raknet/Source/ds_list.h"

namespace DataStructures {

template <typename K, typename T>
int defaultOrderedListComparison(const K& a, const T& b) {
  if (a < b) return -1;
  if (a == b) return 0;
  return 1;
}

template <typename K, typename T, int (*Compare)(const K&, const T&) = defaultOrderedListComparison<K, T>>
class OrderedList {
 public:
  static constexpr std::uint32_t kNotInserted = 0xFFFFFFFF;

  // The position of the key, or where it would be inserted.
  std::uint32_t GetIndexFromKey(const K& key, bool* found) const {
    *found = false;
    if (list_.Size() == 0) return 0;
    std::int64_t low = 0;
    std::int64_t high = static_cast<std::int64_t>(list_.Size()) - 1;
    std::int64_t middle = list_.Size() / 2;
    for (;;) {
      const int result = Compare(key, list_[static_cast<std::uint32_t>(middle)]);
      if (result == 0) {
        *found = true;
        return static_cast<std::uint32_t>(middle);
      }
      if (result < 0) {
        high = middle - 1;
      } else {
        low = middle + 1;
      }
      if (high < low) return static_cast<std::uint32_t>(low);
      middle = low + (high - low) / 2;
      if (middle < 0 || middle >= static_cast<std::int64_t>(list_.Size())) return 0;
    }
  }

  bool HasData(const K& key) const {
    bool found;
    GetIndexFromKey(key, &found);
    return found;
  }

  // The new element's position, or kNotInserted when the key exists.
  std::uint32_t Insert(const K& key, const T& element, const char* file = "",
                       unsigned int line = 0) {
    bool found;
    const std::uint32_t index = GetIndexFromKey(key, &found);
    if (found) return kNotInserted;
    list_.Insert(element, index, file, line);
    return index;
  }

  void RemoveAtIndex(std::uint32_t index) { list_.RemoveAtIndex(index); }
  void RemoveFront(std::uint32_t n) { list_.RemoveFront(n); }
  // Appends without a search: the caller keeps the order.
  void InsertAtEnd(const T& element, const char* file = "", unsigned int line = 0) {
    list_.Insert(element, file, line);
  }
  T& operator[](std::uint32_t i) { return list_[i]; }
  const T& operator[](std::uint32_t i) const { return list_[i]; }
  std::uint32_t Size() const { return list_.Size(); }
  void Clear(bool keep_slots = false) { list_.Clear(keep_slots); }

 private:
  List<T> list_;
};

}  // namespace DataStructures

#endif  // QUENDALITH_RAKNET_DS_ORDERED_LIST_H_
