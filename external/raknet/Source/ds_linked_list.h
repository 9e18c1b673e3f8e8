// DataStructures::CircularLinkedList: a count and a cursor over circular
// doubly linked nodes. Insert puts an element before the cursor (the new
// node becomes the cursor), Del removes the cursor's node (the cursor moves
// to the next). LinkedList is the sorted variant: Add keeps ascending
// order (a new element goes after its equals). Used to build the Huffman
// tree only.
#ifndef QUENDALITH_RAKNET_DS_LINKED_LIST_H_
#define QUENDALITH_RAKNET_DS_LINKED_LIST_H_

#include <cstdint>

namespace DataStructures {

template <typename T>
class CircularLinkedList {
 public:
  struct Node {
    T item;
    Node* previous;
    Node* next;
  };

  CircularLinkedList() = default;
  ~CircularLinkedList() { Clear(); }
  CircularLinkedList(const CircularLinkedList&) = delete;
  CircularLinkedList& operator=(const CircularLinkedList&) = delete;

  std::uint32_t Size() const { return count_; }
  // The element at the cursor; the list must not be empty.
  T& Peek() { return position_->item; }
  void Beginning() { position_ = root_; }
  void Next() { position_ = position_->next; }

  void Insert(const T& item) {
    Node* node = new Node{item, nullptr, nullptr};
    if (count_ == 0) {
      node->previous = node->next = node;
      root_ = position_ = node;
    } else {
      node->next = position_;
      node->previous = position_->previous;
      position_->previous->next = node;
      position_->previous = node;
      if (position_ == root_) root_ = node;
      position_ = node;
    }
    ++count_;
  }
  // Appends at the end of the ring without moving the cursor.
  void Add(const T& item) {
    Node* saved = position_;
    const bool was_empty = count_ == 0;
    position_ = root_;
    Insert(item);
    if (!was_empty) {
      root_ = root_->next;  // the new node sits before the first: the end
      position_ = saved;
    }
  }
  // Removes the cursor's element; the cursor moves to the next one.
  T Del() {
    Node* node = position_;
    T item = node->item;
    if (count_ == 1) {
      root_ = position_ = nullptr;
    } else {
      node->previous->next = node->next;
      node->next->previous = node->previous;
      if (node == root_) root_ = node->next;
      position_ = node->next;
    }
    delete node;
    --count_;
    return item;
  }
  void Clear() {
    while (count_ > 0) {
      position_ = root_;
      Del();
    }
  }

 protected:
  Node* root_ = nullptr;
  Node* position_ = nullptr;
  std::uint32_t count_ = 0;
};

template <typename T>
class LinkedList : public CircularLinkedList<T> {
 public:
  // Inserts in ascending order (T compares with <), after any equal ones.
  void Add(const T& item, bool (*less)(const T&, const T&)) {
    this->Beginning();
    std::uint32_t passed = 0;
    while (passed < this->count_ && !less(item, this->Peek())) {
      this->Next();
      ++passed;
    }
    if (passed == this->count_) {
      CircularLinkedList<T>::Add(item);
    } else {
      this->Insert(item);
    }
  }
};

}  // namespace DataStructures

#endif  // QUENDALITH_RAKNET_DS_LINKED_LIST_H_
