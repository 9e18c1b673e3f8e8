/*
 * Turns connection messages into bytes and back. On the writing side the size calculation doubles
 * as validation: it rejects a bad header before the buffer is touched, and its result is exactly
 * the number of bytes written in front of the existing content, so the size and write code must
 * agree on every body layout. Reading walks the input once with bounds checks ahead of the reads
 * and leaves fragment data and shutdown text as views into that input. Nothing is kept between
 * calls.
 */
#include "shunt/runtime/connection_message.h"

#include <cstring>

namespace quendalith::shunt::connection {
namespace {

constexpr const char* kSerializeError = "failed to serialize: invalid data";
constexpr const char* kDeserializeError = "failed to deserialize: invalid data";
// 64 bits at 7 per byte, after the 6 bits held in the index byte.
constexpr std::size_t kMaxIndexContinuationBytes = 9;

// Zero still takes one byte, so the count starts at 1: 127 gives 1, 128 gives 2.
std::size_t Leb128Size(std::uint64_t value) {
  std::size_t n = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++n;
  }
  return n;
}

// Dereferences the type, so callers must have checked that it is set, as EncodedSize does. A
// kPayload body counts as 0 because its bytes already sit in the buffer.
std::size_t BodySize(const ConnectionMessage& message) {
  switch (*message.type) {
    case ConnectionMessage::Type::kNegotiationFragment:
      return FragmentHeaderSize(message.fragment.index) + message.fragment.data.size();
    case ConnectionMessage::Type::kGracefulShutdown:
      return 1 + message.shutdown.message.size();
    default:
      return 0;
  }
}

}  // namespace

// Index 70 leaves 1 after the shift and takes 2 bytes; 8192 leaves 128, which needs two LEB128
// bytes, and takes 3.
std::size_t FragmentHeaderSize(std::uint64_t index) {
  return index < 64 ? 1 : 1 + Leb128Size(index >> 6);
}

ConnectionMessage ConnectionMessage::Fragment(const datagram::SimpleFragment& fragment) {
  ConnectionMessage m;
  m.type = Type::kNegotiationFragment;
  m.fragment = fragment;
  return m;
}

ConnectionMessage ConnectionMessage::Heartbeat() {
  ConnectionMessage m;
  m.type = Type::kHeartbeat;
  return m;
}

// Only the view is stored, so the text must stay alive until Prepend has copied it.
ConnectionMessage ConnectionMessage::GracefulShutdown(std::span<const std::uint8_t> text) {
  ConnectionMessage m;
  m.type = Type::kGracefulShutdown;
  m.shutdown.message = text;
  return m;
}

ConnectionMessage ConnectionMessage::GracefulShutdownAck() {
  ConnectionMessage m;
  m.type = Type::kGracefulShutdownAck;
  return m;
}

ConnectionMessage ConnectionMessage::Payload(PayloadType payload_type) {
  ConnectionMessage m;
  m.type = Type::kPayload;
  m.payload_type = payload_type;
  return m;
}

Result<std::size_t> EncodedSize(const ConnectionMessage& message) {
  // The empty check has to come first, since the second test dereferences the type. A payload type
  // of 16 would lose its top bit when shifted into the header and be written as 0.
  if (!message.type || static_cast<std::uint8_t>(*message.type) > 4 ||
      message.payload_type > 15) {
    return MakeError(kSerializeError);
  }
  return 1 + BodySize(message);
}

Result<> Prepend(qsl::small_devector<std::uint8_t>& buffer, const ConnectionMessage& message) {
  Result<std::size_t> size = EncodedSize(message);
  if (!size) return size.forward_error();
  std::uint8_t* out = buffer.extend_front(*size);
  // The reserved bit is always written as 0.
  *out++ = static_cast<std::uint8_t>((message.payload_type << 4) |
                                     static_cast<std::uint8_t>(*message.type));
  switch (*message.type) {
    case ConnectionMessage::Type::kNegotiationFragment: {
      const datagram::SimpleFragment& f = message.fragment;
      // For index 70 the low six bits are 6; with the continuation bit the byte becomes 0x46, and
      // the 1 left over follows.
      std::uint8_t first = static_cast<std::uint8_t>((f.last ? 0x80 : 0) | (f.index & 0x3f));
      if (f.index >= 64) first |= 0x40;
      *out++ = first;
      if (f.index >= 64) {
        std::uint64_t rest = f.index >> 6;
        while (rest >= 0x80) {
          *out++ = static_cast<std::uint8_t>(rest | 0x80);
          rest >>= 7;
        }
        *out++ = static_cast<std::uint8_t>(rest);
      }
      // An empty span may hold a null pointer, which memcpy must not be given even for a length of
      // zero.
      if (!f.data.empty()) std::memcpy(out, f.data.data(), f.data.size());
      break;
    }
    case ConnectionMessage::Type::kGracefulShutdown:
      *out++ = 0;
      if (!message.shutdown.message.empty()) {
        std::memcpy(out, message.shutdown.message.data(), message.shutdown.message.size());
      }
      break;
    default:
      break;
  }
  return {};
}

Result<ParsedConnectionMessage> ParseConnectionMessage(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return MakeError(kDeserializeError);
  const std::uint8_t header = bytes[0];
  const std::uint8_t type = header & 0x07;
  if (type > 4) return MakeError(kDeserializeError);
  ParsedConnectionMessage parsed;
  ConnectionMessage& m = parsed.message;
  m.payload_type = static_cast<PayloadType>(header >> 4);
  m.reserved = (header & 0x08) != 0;
  m.type = static_cast<ConnectionMessage::Type>(type);
  std::size_t pos = 1;
  switch (*m.type) {
    case ConnectionMessage::Type::kNegotiationFragment: {
      if (bytes.size() < 2) return MakeError(kDeserializeError);
      const std::uint8_t first = bytes[1];
      pos = 2;
      m.fragment.last = (first & 0x80) != 0;
      std::uint64_t index = first & 0x3f;
      if ((first & 0x40) != 0) {
        std::uint64_t rest = 0;
        unsigned shift = 0;
        for (std::size_t i = 0;; ++i) {
          // Checked before each read, so a tenth byte is never taken and the shift below stays
          // within 64 bits.
          if (i == kMaxIndexContinuationBytes || pos >= bytes.size()) {
            return MakeError(kDeserializeError);
          }
          const std::uint8_t b = bytes[pos++];
          rest |= static_cast<std::uint64_t>(b & 0x7f) << shift;  // shift <= 56
          shift += 7;
          if ((b & 0x80) == 0) break;
        }
        // An index must fit 64 bits; a peer choosing a larger one is refused
        // rather than silently wrapped onto a small index.
        if ((rest >> 58) != 0) return MakeError(kDeserializeError);
        // Here rest is below 2^58, so shifting by 6 loses nothing: 0x46 0x01 gives 6 | 64 = 70.
        index |= rest << 6;
      }
      m.fragment.index = index;
      m.fragment.data = bytes.subspan(pos);
      pos = bytes.size();
      break;
    }
    case ConnectionMessage::Type::kGracefulShutdown:
      if (bytes.size() < 2) return MakeError(kDeserializeError);
      m.shutdown.reserved = bytes[1];
      pos = 2;
      m.shutdown.message = bytes.subspan(pos);
      pos = bytes.size();
      break;
    // The position stays at 1, so for kPayload the caller finds the protocol's bytes right behind
    // the header.
    default:
      break;
  }
  parsed.header_size = pos;
  return parsed;
}

}  // namespace quendalith::shunt::connection
