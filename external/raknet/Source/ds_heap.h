// DataStructures::Heap: a binary min-heap of (weight, data) in an implicit
// tree. Among equal weights the earlier node stays nearer the root.
#ifndef QUENDALITH_RAKNET_DS_HEAP_H_
#define QUENDALITH_RAKNET_DS_HEAP_H_

#include <cstdint>

#include "external/raknet/Source/ds_list.h"

namespace DataStructures {

template <typename W, typename D>
class Heap {
 public:
  struct HeapNode {
    W weight{};
    D data{};
  };

  void Push(const W& weight, const D& data, const char* file = "", unsigned int line = 0) {
    std::uint32_t current = heap_.Size();
    heap_.Insert(HeapNode{weight, data}, file, line);
    while (current != 0) {
      const std::uint32_t parent = (current - 1) / 2;
      if (heap_[parent].weight > weight) {
        Swap(current, parent);
        current = parent;
      } else {
        break;
      }
    }
  }

  // Room for `count` more nodes, so that as many Push calls allocate
  // nothing (and cannot throw).
  void Reserve(std::uint32_t count, const char* file = "", unsigned int line = 0) {
    heap_.Preallocate(heap_.Size() + count, file, line);
  }

  // Appends without sifting: only when the caller knows the weight is at
  // least every weight on the path to the root.
  void PushAtEnd(const W& weight, const D& data) { heap_.Insert(HeapNode{weight, data}); }

  D Pop(std::uint32_t position) {
    const D result = heap_[position].data;
    heap_[position] = heap_[heap_.Size() - 1];
    heap_.RemoveFromEnd();
    const std::uint32_t size = heap_.Size();
    std::uint32_t current = position;
    for (;;) {
      const std::uint32_t left = 2 * current + 1;
      const std::uint32_t right = left + 1;
      if (left >= size) break;
      if (right >= size) {
        if (heap_[left].weight < heap_[current].weight) Swap(left, current);
        break;
      }
      const W& w = heap_[current].weight;
      if (heap_[left].weight >= w && heap_[right].weight >= w) break;
      const std::uint32_t lighter = heap_[left].weight < heap_[right].weight ? left : right;
      Swap(lighter, current);
      current = lighter;
    }
    return result;
  }

  D& Peek(std::uint32_t position = 0) { return heap_[position].data; }
  const W& PeekWeight(std::uint32_t position = 0) const { return heap_[position].weight; }
  std::uint32_t Size() const { return heap_.Size(); }
  bool IsEmpty() const { return heap_.Size() == 0; }
  D& operator[](std::uint32_t i) { return heap_[i].data; }
  void Clear(bool keep_slots = false) { heap_.Clear(keep_slots); }

 private:
  void Swap(std::uint32_t a, std::uint32_t b) {
    const HeapNode t = heap_[a];
    heap_[a] = heap_[b];
    heap_[b] = t;
  }

  List<HeapNode> heap_;
};

}  // namespace DataStructures

#endif  // QUENDALITH_RAKNET_DS_HEAP_H_
