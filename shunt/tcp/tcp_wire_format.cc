/*
 * Encodes and decodes the two handshake records and the length-prefixed data frames, all built on
 * one varint codec. Writers work out the size of what they add first, extend the buffer once and
 * fill the new bytes directly. Readers look only at the front of a span and keep no state between
 * calls, so after kIncomplete the caller passes the same bytes again with more behind them. On
 * success the reported lengths tell how many bytes to consume before the next read.
 */
#include "shunt/tcp/tcp_wire_format.h"

#include <cstring>

namespace quendalith::shunt::connection {

// Counts the 7-bit groups, starting at 1 because zero still takes a byte. For 300 one shift leaves
// 2, which is below 0x80, so the size is 2.
std::size_t Varint32Size(std::uint32_t value) {
  std::size_t size = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++size;
  }
  return size;
}

void WriteVarint32(std::uint32_t value, std::uint8_t* out) {
  while (value >= 0x80) {
    *out++ = static_cast<std::uint8_t>(value | 0x80);
    value >>= 7;
  }
  *out = static_cast<std::uint8_t>(value);
}

ReadStatus ReadVarint32(std::span<const std::uint8_t> bytes, std::uint32_t& value,
                        std::size_t& length) {
  std::uint64_t result = 0;
  for (std::size_t i = 0; i < kMaxVarint32Bytes; ++i) {
    // Returning here leaves `value` and `length` untouched, so CutFrameAtFront still reports zeros
    // for a cut varint.
    if (i == bytes.size()) return ReadStatus::kIncomplete;
    // The fifth group lands on bits 28 to 34, so the sum is kept in 64 bits and the cast to 32
    // bits below drops the top three.
    result |= static_cast<std::uint64_t>(bytes[i] & 0x7F) << (7 * i);
    // The fifth byte ends the varint whatever its continuation flag says.
    if ((bytes[i] & 0x80) == 0 || i + 1 == kMaxVarint32Bytes) {
      value = static_cast<std::uint32_t>(result);
      length = i + 1;
      return ReadStatus::kOk;
    }
  }
  return ReadStatus::kInvalid;
}

void AppendTcpHandshakeRequest(ByteBuffer& out, const TcpHandshakeRequest& request) {
  std::uint8_t* p = out.extend_back(kTcpHandshakeRequestSize);
  p[0] = kTcpHandshakeRequestBodySize;
  p[1] = request.security ? 1 : 0;
  p[2] = request.socket_count;
  for (int i = 0; i < 8; ++i) {
    p[3 + i] = static_cast<std::uint8_t>(request.identifier >> (56 - 8 * i));
  }
}

Result<result_detail::PlaceholderT, ErrorCode> AppendTcpHandshakeResponse(
    ByteBuffer& out, const std::string_view* error_text) {
  // The 2 stands for the flag and the reserved byte. The sum is 64 bits wide so that the limit is
  // checked against the true size, before narrowing and before `out` grows.
  const std::uint64_t body = error_text == nullptr ? 1 : 2 + std::uint64_t{error_text->size()};
  if (body > kMaxFrameLength) {
    return MakeError(ErrorCode::PAYLOAD, "failed to serialize: invalid data");
  }
  const auto length = static_cast<std::uint32_t>(body);
  const std::size_t header = Varint32Size(length);
  std::uint8_t* p = out.extend_back(header + body);
  WriteVarint32(length, p);
  p += header;
  if (error_text == nullptr) {
    p[0] = 0;
  } else {
    p[0] = 1;
    p[1] = 0;
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!error_text->empty()) std::memcpy(p + 2, error_text->data(), error_text->size());
  }
  return {};
}

namespace {

// The length varint of a record and whether its whole body is there. A
// length that `acceptable` refuses is invalid at once.
template <typename Acceptable>
ReadStatus ReadRecordHeader(std::span<const std::uint8_t> bytes, std::uint64_t max_message_size,
                            Acceptable acceptable, std::uint32_t& length, std::size_t& header) {
  const ReadStatus status = ReadVarint32(bytes, length, header);
  if (status != ReadStatus::kOk) return status;
  // The length is judged before the body is looked for, so a bad one is refused with only the
  // varint at hand.
  if (length > max_message_size || !acceptable(length)) return ReadStatus::kInvalid;
  // ReadVarint32 never consumes more than it was given, so this subtraction cannot wrap.
  if (bytes.size() - header < length) return ReadStatus::kIncomplete;
  return ReadStatus::kOk;
}

}  // namespace

ParsedRequest ParseTcpHandshakeRequest(std::span<const std::uint8_t> bytes,
                                       std::uint64_t max_message_size) {
  ParsedRequest parsed;
  std::uint32_t length = 0;
  std::size_t header = 0;
  parsed.status = ReadRecordHeader(
      bytes, max_message_size,
      [](std::uint32_t n) { return n == kTcpHandshakeRequestBodySize; }, length, header);
  if (parsed.status != ReadStatus::kOk) return parsed;
  const std::uint8_t* body = bytes.data() + header;
  parsed.request.security = (body[0] & 1) != 0;
  parsed.request.socket_count = body[1];
  std::uint64_t identifier = 0;
  for (int i = 0; i < 8; ++i) identifier = (identifier << 8) | body[2 + i];
  parsed.request.identifier = identifier;
  if (parsed.request.socket_count == 0) {
    // The request fields are already filled in here, but record_length stays 0; callers must go by
    // the status.
    parsed.status = ReadStatus::kInvalid;
    return parsed;
  }
  parsed.record_length = header + length;
  return parsed;
}

ParsedResponse ParseTcpHandshakeResponse(std::span<const std::uint8_t> bytes,
                                         std::uint64_t max_message_size) {
  ParsedResponse parsed;
  std::uint32_t length = 0;
  std::size_t header = 0;
  parsed.status = ReadRecordHeader(
      bytes, max_message_size, [](std::uint32_t n) { return n != 0; }, length, header);
  if (parsed.status != ReadStatus::kOk) return parsed;
  const std::uint8_t* body = bytes.data() + header;
  parsed.refused = (body[0] & 1) != 0;
  if (parsed.refused) {
    // ReadRecordHeader only ruled out an empty body. Without this check `length - 2` would wrap
    // for a one-byte refusal.
    if (length < 2) {
      parsed.status = ReadStatus::kInvalid;
      return parsed;
    }
    parsed.error_text = std::string_view(reinterpret_cast<const char*>(body + 2), length - 2);
  } else if (length != 1) {
    parsed.status = ReadStatus::kInvalid;
    return parsed;
  }
  parsed.record_length = header + length;
  return parsed;
}

CutFrame CutFrameAtFront(std::span<const std::uint8_t> bytes, std::uint64_t max_message_size) {
  CutFrame cut;
  const ReadStatus status = ReadVarint32(bytes, cut.payload_length, cut.header_length);
  if (status == ReadStatus::kIncomplete) return cut;
  if (status == ReadStatus::kInvalid) {
    cut.status = CutFrame::Status::kInvalid;
    return cut;
  }
  // Tested before the payload is looked for, so an oversized frame is reported from its header
  // alone.
  if (cut.payload_length > max_message_size) {
    cut.status = CutFrame::Status::kTooLarge;
    return cut;
  }
  // The status is still the default kIncomplete, but both lengths are already set.
  if (bytes.size() - cut.header_length < cut.payload_length) return cut;
  cut.status = CutFrame::Status::kOk;
  return cut;
}

void PrependFrameLength(ByteBuffer& payload) {
  const auto length = static_cast<std::uint32_t>(payload.size());
  // The length was taken before extend_front, since the buffer's size afterwards includes the
  // varint itself.
  WriteVarint32(length, payload.extend_front(Varint32Size(length)));
}

void AppendFrame(ByteBuffer& out, std::span<const std::uint8_t> payload) {
  const auto length = static_cast<std::uint32_t>(payload.size());
  const std::size_t header = Varint32Size(length);
  std::uint8_t* p = out.extend_back(header + payload.size());
  WriteVarint32(length, p);
  if (!payload.empty()) std::memcpy(p + header, payload.data(), payload.size());
}

}  // namespace quendalith::shunt::connection
