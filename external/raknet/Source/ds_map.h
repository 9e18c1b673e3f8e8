// DataStructures::Map: key-value pairs in an OrderedList sorted by key.
#ifndef QUENDALITH_RAKNET_DS_MAP_H_
#define QUENDALITH_RAKNET_DS_MAP_H_

#include <cstdint>

#include "external/raknet/Source/ds_ordered_list.h"

namespace DataStructures {

// Finds entries by binary search on the key and keeps them in one contiguous sorted list.
// MapNodeComparison gives the list its order, so K needs both < and ==. Set, Get and Delete share
// the same lookup, while inserting or deleting shifts the entries behind that position.
template <typename K, typename T>
struct MapNode {
  K mapNodeKey{};
  T mapNodeData{};
};

template <typename K, typename T>
int MapNodeComparison(const K& key, const MapNode<K, T>& node) {
  if (key < node.mapNodeKey) return -1;
  if (key == node.mapNodeKey) return 0;
  return 1;
}

template <typename K, typename T>
class Map {
 public:
  void Set(const K& key, const T& data) {
    bool found;
    const std::uint32_t index = list_.GetIndexFromKey(key, &found);
    if (found) {
      list_[index].mapNodeData = data;
    } else {
      // The list searches for the key again to place the node, which keeps the keys ascending and
      // unique.
      list_.Insert(key, MapNode<K, T>{key, data});
    }
  }
  bool Has(const K& key) const { return list_.HasData(key); }
  // Null when absent.
  T* Get(const K& key) {
    bool found;
    const std::uint32_t index = list_.GetIndexFromKey(key, &found);
    // The pointer goes stale once a new key is set or any key is deleted, because entries move.
    return found ? &list_[index].mapNodeData : nullptr;
  }
  bool Delete(const K& key) {
    bool found;
    const std::uint32_t index = list_.GetIndexFromKey(key, &found);
    if (found) list_.RemoveAtIndex(index);
    return found;
  }
  std::uint32_t Size() const { return list_.Size(); }
  const MapNode<K, T>& operator[](std::uint32_t i) const { return list_[i]; }
  void Clear() { list_.Clear(); }

 private:
  OrderedList<K, MapNode<K, T>, MapNodeComparison<K, T>> list_;
};

}  // namespace DataStructures

#endif  // QUENDALITH_RAKNET_DS_MAP_H_
