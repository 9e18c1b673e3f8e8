/*
 * Converts queue states to their wire bytes and back, and computes encoded sizes. Both serializers
 * end in SerializeState, which takes pointers so that ops can be encoded without first being
 * copied into a State. Reading goes the other way and copies the op bytes out.
 */
#include "shunt/protocols/shove_packet.h"

namespace quendalith::shunt::protocol {

std::uint64_t VarintSize(std::uint64_t value) {
  std::uint64_t n = 1;
  // Seven bits go into each byte, so 127 takes one byte and 128 two; 0 still takes one.
  while (value >= 0x80) {
    value >>= 7;
    ++n;
  }
  return n;
}

std::uint64_t OpEncodedSize(std::uint64_t op_id, std::uint64_t length) {
  return VarintSize(op_id) + VarintSize(length) + length;
}

Result<qsl::small_devector<std::uint8_t>> SerializeState(
    std::uint64_t tail, std::span<const crdt::Queue::Item* const> items) {
  op_queue_state state;
  state.tail.value = tail;
  state.items.values.reserve(items.size());
  for (const crdt::Queue::Item* item : items) {
    op_queue_state::item out;
    out.op_id.value = item->op_id;
    // Only borrowed: the items must stay alive until append has run.
    out.data.bytes = item->data.span();
    state.items.values.push_back(out);
  }
  auto size = wire::compute_size(state);
  if (!size.ok()) return size.forward_error();
  // Sized exactly, with front room so the header can later be prepended in place.
  qsl::small_devector<std::uint8_t> buffer(kPacketHeaderRoom, static_cast<std::size_t>(*size),
                                           qsl::initial_capacity_tag{});
  auto written = wire::append(buffer, state);
  if (!written.ok()) return written.forward_error();
  return buffer;
}

namespace shove {

Result<qsl::small_devector<std::uint8_t>> serialize(const crdt::Queue::State& state) {
  qsl::vector<const crdt::Queue::Item*> items;
  items.reserve(state.items.size());
  for (const auto& item : state.items) items.push_back(&item);
  return SerializeState(state.tail, items);
}

Result<crdt::Queue::State> deserialize(std::span<const std::uint8_t> bytes) {
  auto parsed = wire::deserialize<op_queue_state>(bytes);
  if (!parsed.ok()) return parsed.forward_error();
  crdt::Queue::State state;
  state.tail = parsed->tail.value;
  state.items.reserve(parsed->items.values.size());
  for (const auto& item : parsed->items.values) {
    // The copy lets the state outlive the input.
    state.items.push_back({item.op_id.value, crdt::Queue::Bytes(item.data.bytes)});
  }
  return state;
}

}  // namespace shove
}  // namespace quendalith::shunt::protocol
