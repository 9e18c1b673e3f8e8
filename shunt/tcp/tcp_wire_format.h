// Byte layout of the TCP connection layer. Every socket of a connection
// opens with a handshake in clear; then (inside TLS when secured) both
// directions carry length-prefixed frames.
//
// Lengths are unsigned varints of at most 5 bytes: 7-bit groups, lowest
// first, bit 0x80 set while more groups follow. A reader takes at most five
// bytes and drops bits beyond 32; it never reports an overflow.
//
// Handshake request, client to server, always 11 bytes:
//   0A                      body length 10
//   0000000s                7 reserved bits (0), s = 1 for TLS
//   cc                      socket count, 1..255
//   ii ii ii ii ii ii ii ii connection identifier, big-endian
// Example: one insecure socket, identifier 0x0102030405060708:
//   0A 00 01 01 02 03 04 05 06 07 08
//
// Handshake response, server to client: varint L, then L bytes:
//   0000000e                7 reserved bits (ignored), e = 1 for a refusal
//   00                      reserved byte, only when e = 1
//   text                    error text, the rest of the record (may be empty)
// 01 00 accepts; 02 01 00 refuses with an empty text.
//
// Data frame: varint N, then N payload bytes. 00 is an empty message. No
// stream number travels: stream s uses socket s modulo the socket count.
#ifndef QUENDALITH_SHUNT_TCP_TCP_WIRE_FORMAT_H_
#define QUENDALITH_SHUNT_TCP_TCP_WIRE_FORMAT_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "foundations/network_error_code.h"
#include "foundations/qsl_containers.h"
#include "foundations/result.h"
#include "foundations/small_devector.h"

namespace quendalith::shunt::connection {

using ByteBuffer = qsl::small_devector<std::uint8_t>;

inline constexpr std::size_t kMaxVarint32Bytes = 5;
inline constexpr std::uint32_t kTcpHandshakeRequestBodySize = 10;
inline constexpr std::size_t kTcpHandshakeRequestSize = 1 + kTcpHandshakeRequestBodySize;
inline constexpr std::uint64_t kMaxFrameLength = 0xFFFFFFFFu;

struct TcpHandshakeRequest {
  bool security = false;
  std::uint8_t socket_count = 1;
  std::uint64_t identifier = 0;
};

// Size of the varint that encodes `value` (1 to 5).
std::size_t Varint32Size(std::uint32_t value);
// Writes the varint at `out` (Varint32Size(value) bytes).
void WriteVarint32(std::uint32_t value, std::uint8_t* out);

enum class ReadStatus : std::uint8_t {
  kOk,          // decoded
  kIncomplete,  // the bytes end inside the record: wait for more
  kInvalid,     // the bytes can never form a valid record
};

// Decodes the varint at the front of `bytes`; `length` receives its size.
ReadStatus ReadVarint32(std::span<const std::uint8_t> bytes, std::uint32_t& value,
                        std::size_t& length);

void AppendTcpHandshakeRequest(ByteBuffer& out, const TcpHandshakeRequest& request);

// Appends an accepting response (no error text), or a refusal carrying
// `error_text`. A body over 0xFFFFFFFF bytes fails with PAYLOAD
// "failed to serialize: invalid data" and appends nothing.
[[nodiscard]] Result<result_detail::PlaceholderT, ErrorCode> AppendTcpHandshakeResponse(
    ByteBuffer& out, const std::string_view* error_text);

struct ParsedRequest {
  ReadStatus status = ReadStatus::kIncomplete;
  TcpHandshakeRequest request;
  std::size_t record_length = 0;  // varint plus body, when kOk
};

// Reads one request from the front of `bytes`. A declared length other
// than 10, a body that does not decode, or a socket count of 0 is invalid;
// a wrong length is judged as soon as the varint is complete, so a peer
// cannot make the server wait for a long body.
ParsedRequest ParseTcpHandshakeRequest(std::span<const std::uint8_t> bytes,
                                       std::uint64_t max_message_size);

struct ParsedResponse {
  ReadStatus status = ReadStatus::kIncomplete;
  bool refused = false;
  std::string_view error_text;    // into `bytes`, when refused
  std::size_t record_length = 0;  // varint plus body, when kOk
};

// Reads one response from the front of `bytes`. A declared length over
// `max_message_size`, an empty body, a refusal without its reserved byte
// or an acceptance with bytes left over is invalid.
ParsedResponse ParseTcpHandshakeResponse(std::span<const std::uint8_t> bytes,
                                         std::uint64_t max_message_size);

struct CutFrame {
  enum class Status : std::uint8_t { kOk, kIncomplete, kInvalid, kTooLarge } status =
      Status::kIncomplete;
  std::uint32_t payload_length = 0;  // declared length (also for kTooLarge)
  std::size_t header_length = 0;
};

// Finds the frame at the front of `bytes`: kOk when the whole payload is
// there (it starts at header_length), kTooLarge when the declared length
// exceeds `max_message_size`.
CutFrame CutFrameAtFront(std::span<const std::uint8_t> bytes, std::uint64_t max_message_size);

// Puts the frame's length in front of `payload`, in its front room when
// there is some.
void PrependFrameLength(ByteBuffer& payload);

// Appends the frame of `payload` to `out`.
void AppendFrame(ByteBuffer& out, std::span<const std::uint8_t> payload);

}  // namespace quendalith::shunt::connection

#endif  // QUENDALITH_SHUNT_TCP_TCP_WIRE_FORMAT_H_
