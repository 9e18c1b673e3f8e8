// Connection messages: every buffer one end of a modular-stack connection
// hands to its transport is one message, a one-byte header and a body
// chosen by the header's message type.
//
// Byte 0 (bits from the most significant down):
//   7..4  payload type (the protocol's 4-bit tag for kPayload, else 0)
//   3     reserved, written 0, ignored when read
//   2..0  message type: 0 negotiation fragment, 1 heartbeat, 2 graceful
//         shutdown, 3 shutdown acknowledgement, 4 application payload;
//         5..7 do not parse
// Bodies:
//   fragment   byte 1: last (bit 7), continuation (bit 6), index & 63; when
//              index >= 64 the continuation is set and index >> 6 follows as
//              LEB128 (at most 9 bytes); the fragment's data fills the rest.
//   shutdown   byte 1 reserved (0); the reason text fills the rest.
//   heartbeat and acknowledgement: nothing (0x01 and 0x03).
//   payload    the protocol's bytes follow unchanged (type 3 -> 0x34 ...).
// Example: the fragment with index 70, last clear, is 00 46 01 + data.
//
// Parsed spans borrow the buffer they were read from.
#ifndef QUENDALITH_SHUNT_RUNTIME_CONNECTION_MESSAGE_H_
#define QUENDALITH_SHUNT_RUNTIME_CONNECTION_MESSAGE_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "foundations/result.h"
#include "foundations/small_devector.h"

namespace quendalith::shunt::datagram {

// One numbered piece of a message cut for a small transport payload.
struct SimpleFragment {
  bool last = false;
  std::uint64_t index = 0;
  std::span<const std::uint8_t> data;
};

}  // namespace quendalith::shunt::datagram

namespace quendalith::shunt::connection {

// The protocol's 4-bit tag of an application payload (0 to 15).
using PayloadType = std::uint8_t;

struct ConnectionMessage {
  enum class Type : std::uint8_t {
    kNegotiationFragment = 0,
    kHeartbeat = 1,
    kGracefulShutdown = 2,
    kGracefulShutdownAck = 3,
    kPayload = 4,
  };
  struct ShutdownPayload {
    std::uint8_t reserved = 0;
    std::span<const std::uint8_t> message;
  };

  static ConnectionMessage Fragment(const datagram::SimpleFragment& fragment);
  static ConnectionMessage Heartbeat();
  static ConnectionMessage GracefulShutdown(std::span<const std::uint8_t> text);
  static ConnectionMessage GracefulShutdownAck();
  static ConnectionMessage Payload(PayloadType payload_type);

  PayloadType payload_type = 0;
  bool reserved = false;
  std::optional<Type> type;  // empty: the message has no body yet
  datagram::SimpleFragment fragment;  // kNegotiationFragment
  ShutdownPayload shutdown;           // kGracefulShutdown
};

// Bytes a fragment's index takes on the wire: 1, or 1 plus the LEB128
// bytes of index >> 6 from index 64 on.
std::size_t FragmentHeaderSize(std::uint64_t index);

// The header and body size without the payload of kPayload, or "failed to
// serialize: invalid data" for a payload type above 15, a type without a
// body (5 and above) or no type.
[[nodiscard]] Result<std::size_t> EncodedSize(const ConnectionMessage& message);

// Writes the message in place in front of the buffer's content (growing
// its front room when needed). Errors as EncodedSize; nothing is written
// then.
[[nodiscard]] Result<> Prepend(qsl::small_devector<std::uint8_t>& buffer,
                               const ConnectionMessage& message);

struct ParsedConnectionMessage {
  ConnectionMessage message;
  std::size_t header_size = 0;  // bytes of header and body (1 for kPayload)
};

// Reads a message from the front of a received buffer. Fails with "failed
// to deserialize: invalid data" for an empty buffer, types 5 to 7, a
// fragment without its index byte or whose LEB128 runs past the end or past
// 9 bytes, and a shutdown without its reserved byte.
[[nodiscard]] Result<ParsedConnectionMessage> ParseConnectionMessage(
    std::span<const std::uint8_t> bytes);

}  // namespace quendalith::shunt::connection

#endif  // QUENDALITH_SHUNT_RUNTIME_CONNECTION_MESSAGE_H_
