// Wire formats of a shove packet: the packet header, then a body that is an
// op_queue_state (or its zstd frame, or a fragment, or nothing).
//
// packet_header, 3 + 2n bytes, bits most significant first:
//   byte 0 bit 7      compressed: the body is one zstd frame
//   bytes 0-1 rest    packet id, 15 bits
//   byte 2            n, the number of acknowledgements (0..255)
//   2 bytes each      1 reserved bit (written 0, ignored) + acked id, 15 bits
// {compressed 1, id 4660, acks 1 and 32767} is 92 34 02 00 01 7F FF.
//
// op_queue_state, no length of its own (runs to the end of the body):
//   tail varint, then until the end: op id varint, length varint, bytes.
// {tail 3, (1, "ab"), (2, "")} is 03 01 02 61 62 02 00.
//
// An op_queue_state borrows the bytes it was read from or built over.
#ifndef QUENDALITH_SHUNT_PROTOCOLS_SHOVE_PACKET_H_
#define QUENDALITH_SHUNT_PROTOCOLS_SHOVE_PACKET_H_

#include <cstdint>
#include <span>

#include "shunt/protocols/op_queue.h"
#include "shunt/protocols/wire_codec.h"

namespace quendalith::shunt::protocol {

// A 15-bit packet number kept in 16 bits; counted modulo 32768.
using packet_id = std::uint16_t;
inline constexpr std::uint32_t kPacketIdModulus = 32768;

struct packet_header {
  struct ack {
    std::uint8_t reserved = 0;
    ::quendalith::shunt::protocol::packet_id packet_id = 0;
  };

  bool compressed = false;
  ::quendalith::shunt::protocol::packet_id packet_id = 0;
  qsl::vector<ack> acks;

  template <typename V>
  void take(V& v) {
    if constexpr (V::kReading) {
      compressed = v.template bits<1>() != 0;
      packet_id = static_cast<std::uint16_t>(v.template bits<15>());
      const std::uint64_t n = v.template bits<8>();
      acks.clear();
      for (std::uint64_t i = 0; i < n && !v.failed(); ++i) {
        ack a;
        a.reserved = static_cast<std::uint8_t>(v.template bits<1>());
        a.packet_id = static_cast<std::uint16_t>(v.template bits<15>());
        if (!v.failed()) acks.push_back(a);
      }
    } else {
      v.template bits<1>(compressed ? 1 : 0);
      v.template bits<15>(packet_id);
      v.template bits<8>(acks.size());
      for (const ack& a : acks) {
        v.template bits<1>(0);
        v.template bits<15>(a.packet_id);
      }
    }
  }
};

struct op_queue_state {
  struct item {
    wire::VarintU<std::uint64_t> op_id;
    wire::ByteSpan<wire::VarintU<std::uint64_t>> data;

    template <typename V>
    void take(V& v) {
      op_id.take(v);
      data.take(v);
    }
  };

  wire::VarintU<std::uint64_t> tail;
  wire::Vector<wire::Empty, item> items;

  template <typename V>
  void take(V& v) {
    tail.take(v);
    items.take(v);
  }
};

// Room serialize leaves in front of a body: a packet header with 255 acks.
inline constexpr std::size_t kPacketHeaderRoom = 3 + 2 * 255;

// Encoded size of one op inside an op_queue_state.
std::uint64_t OpEncodedSize(std::uint64_t op_id, std::uint64_t length);
std::uint64_t VarintSize(std::uint64_t value);

// The encoded state in a new buffer with kPacketHeaderRoom of front room.
[[nodiscard]] Result<qsl::small_devector<std::uint8_t>> SerializeState(
    std::uint64_t tail, std::span<const crdt::Queue::Item* const> items);

namespace shove {
// The state's encoding; "failed to serialize: invalid data" on failure.
[[nodiscard]] Result<qsl::small_devector<std::uint8_t>> serialize(const crdt::Queue::State& state);
// A state that owns copies of the op bytes, or "failed to deserialize: invalid data".
[[nodiscard]] Result<crdt::Queue::State> deserialize(std::span<const std::uint8_t> bytes);
}  // namespace shove

}  // namespace quendalith::shunt::protocol

#endif  // QUENDALITH_SHUNT_PROTOCOLS_SHOVE_PACKET_H_
