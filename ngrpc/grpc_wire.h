// The gRPC-over-HTTP/2 details the channel needs beside nghttp2:
//
// Message framing (both directions): one byte compression flag (0: plain;
// this client negotiates no compression, so 1 is refused), a 4-byte
// big-endian length L, then L bytes. Example: the 3-byte message 0a 01 78
// is sent as 00 00 00 00 03 0a 01 78.
//
// "grpc-timeout": at most 8 ASCII digits followed by a unit letter; the
// client writes milliseconds ("1500m") and moves to seconds, rounded up,
// from 10^8 ms on ("604800S").
//
// "grpc-status": decimal digits only, at most INT32_MAX.
#ifndef QUENDALITH_NGRPC_GRPC_WIRE_H_
#define QUENDALITH_NGRPC_GRPC_WIRE_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "foundations/qsl_containers.h"
#include "ngrpc/status.h"

namespace quendalith::ngrpc {

inline constexpr std::size_t kMessagePrefixBytes = 5;
// Largest response message accepted; memory grows with the bytes that
// actually arrive, never with the length a peer declares.
inline constexpr std::uint32_t kMaxResponseMessageBytes = 256u << 20;

// The framed request: prefix and message in one buffer.
qsl::vector<std::uint8_t> FrameMessage(const std::uint8_t* bytes, std::uint32_t length);

// "<n>m", or a coarser unit once the milliseconds need more than 8 digits.
qsl::string FormatGrpcTimeout(std::uint64_t remaining_ms);

// The status value, or nothing when the text is not a plain non-negative
// decimal that fits 31 bits.
std::optional<std::int32_t> ParseGrpcStatus(std::string_view text);

// Lower-cases the key in place; false when a byte other than a-z, 0-9,
// '-', '_' or '.' remains (HTTP/2 header names must be lower case tokens).
bool NormaliseMetadataKey(qsl::string& key);
// False for values holding NUL, CR or LF.
bool IsValidMetadataValue(std::string_view value);

// Reassembles the one message of a unary response from DATA chunks of any
// size: the prefix may be split across chunks, the body grows as it
// arrives.
class ResponseMessageReader {
 public:
  // An error status once the bytes cannot be a single valid message.
  std::optional<Status> Append(const std::uint8_t* data, std::size_t length);
  // At the end of the stream: an error when a prefix or body is cut short.
  std::optional<Status> Finish() const;
  qsl::vector<std::uint8_t>& message() { return message_; }

 private:
  std::uint8_t prefix_[kMessagePrefixBytes] = {};
  std::size_t prefix_bytes_ = 0;
  std::uint32_t length_ = 0;
  qsl::vector<std::uint8_t> message_;
};

}  // namespace quendalith::ngrpc

#endif  // QUENDALITH_NGRPC_GRPC_WIRE_H_
