// crdt::Queue: the replicated op queue that shove packets carry.
//
// Every op has a 64-bit op id given by the sending side in order. A replica
// merges every state it receives (idempotent: duplicates, reordering and
// repetition do no harm) and pops ops strictly in op-id order: `head` is the
// id of the next op to pop, `tail` lies above every id pushed.
//
// A replica holds each op id once and nothing at or above head + window, so
// a peer cannot make it hold more than `window` ops; the sending engine
// never sends an op beyond its own oldest unacknowledged op + window, and
// that op is never above the receiver's head, so honest traffic always fits.
//
// Values belong to one engine and run on its thread.
#ifndef QUENDALITH_SHUNT_PROTOCOLS_OP_QUEUE_H_
#define QUENDALITH_SHUNT_PROTOCOLS_OP_QUEUE_H_

#include <cstdint>
#include <limits>
#include <optional>

#include "foundations/qsl_containers.h"
#include "foundations/small_devector.h"

namespace quendalith::crdt {

class Queue {
 public:
  using Bytes = qsl::small_devector<std::uint8_t>;

  struct Item {
    std::uint64_t op_id = 0;
    Bytes data;
  };

  // What travels: no head, items in no significant order.
  struct State {
    std::uint64_t tail = 0;
    qsl::vector<Item> items;
  };

  static constexpr std::uint64_t kUnbounded = std::numeric_limits<std::uint64_t>::max();

  explicit Queue(bool stores_items = true, std::uint64_t window = kUnbounded)
      : stores_items_(stores_items), window_(window) {}

  // Gives the op id tail; keeps the bytes only when the queue stores items.
  std::uint64_t push(Bytes bytes);
  // head = max, tail = max; entries below the new head leave; entries the
  // queue already holds or that lie at or above head + window are skipped.
  void merge(State&& state);
  void merge(const Queue& other);
  // The op at head, if held; head then moves on.
  std::optional<Bytes> pop();

  bool stores_items() const { return stores_items_; }
  std::uint64_t head() const { return head_; }
  std::uint64_t tail() const { return tail_; }
  std::uint64_t window() const { return window_; }
  std::size_t size() const { return items_.size(); }
  // The items' op ids and bytes, op id order.
  const qsl::map<std::uint64_t, Bytes>& items() const { return items_; }

 private:
  bool Admits(std::uint64_t op_id) const;
  void DropBelowHead();

  bool stores_items_;
  std::uint64_t window_;
  qsl::map<std::uint64_t, Bytes> items_;
  std::uint64_t head_ = 0;
  std::uint64_t tail_ = 0;
};

}  // namespace quendalith::crdt

#endif  // QUENDALITH_SHUNT_PROTOCOLS_OP_QUEUE_H_
