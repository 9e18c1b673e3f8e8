/*
 * Merges replicated op states and releases ops in id order. Both merges filter entries through
 * Admits, and pop alone takes them out in sequence.
 */
#include "shunt/protocols/op_queue.h"

#include <algorithm>

namespace quendalith::crdt {

std::uint64_t Queue::push(Bytes bytes) {
  const std::uint64_t id = tail_;
  if (stores_items_) items_.emplace(id, std::move(bytes));
  ++tail_;
  return id;
}

bool Queue::Admits(std::uint64_t op_id) const {
  if (op_id < head_) return false;
  // Subtracting after the check above cannot underflow, whereas head_ + window_ would overflow
  // with kUnbounded.
  if (op_id - head_ >= window_) return false;
  return items_.find(op_id) == items_.end();
}

void Queue::DropBelowHead() { items_.erase(items_.begin(), items_.lower_bound(head_)); }

void Queue::merge(State&& state) {
  tail_ = std::max(tail_, state.tail);
  for (Item& item : state.items) {
    if (Admits(item.op_id)) items_.emplace(item.op_id, std::move(item.data));
  }
}

void Queue::merge(const Queue& other) {
  head_ = std::max(head_, other.head_);
  tail_ = std::max(tail_, other.tail_);
  DropBelowHead();
  for (const auto& [id, data] : other.items_) {
    if (Admits(id)) items_.emplace(id, data);
  }
}

std::optional<Queue::Bytes> Queue::pop() {
  DropBelowHead();
  auto it = items_.begin();
  // A gap at head_ holds back later ops until a merge fills it.
  if (it == items_.end() || it->first != head_) return std::nullopt;
  Bytes out = std::move(it->second);
  items_.erase(it);
  ++head_;
  return out;
}

}  // namespace quendalith::crdt
