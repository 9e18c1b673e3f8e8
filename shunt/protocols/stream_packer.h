// Spreads a protocol's messages over packing streams, batches each stream's
// messages into one payload on a flush and compresses payloads with zstd
// when compression is negotiated for that direction.
//
// Payload types (two flag bits):
//   0 one message as it is       1 one message, zstd-compressed
//   2 batch                      3 batch, zstd-compressed as a whole
// A batch is, per message, its length as a 64-bit LEB128 varint and its
// bytes; no count, no terminator. "ab" then "c" is 02 61 62 01 63.
//
// Direction states: 0 raw (every message leaves at once as type 0 on the
// unreduced stream id; received payloads are one message whatever their
// type), 1 packed, 2 packed and compressed.
//
// Each packing stream owns one compressor/decompressor pair: in stream mode
// the sender's stream s and the receiver's stream s must see the same
// payloads in order, so a received stream index outside the stream count is
// a payload error rather than an index into another stream's state.
//
// Received payloads decompress to at most the maximum message size plus
// kPayloadHeadroom (a full-size message still carries its headers).
//
// Not thread-safe: owned by one protocol, called under its connection lock.
#ifndef QUENDALITH_SHUNT_PROTOCOLS_STREAM_PACKER_H_
#define QUENDALITH_SHUNT_PROTOCOLS_STREAM_PACKER_H_

#include <cstdint>
#include <optional>
#include <span>

#include "foundations/function.h"
#include "foundations/network_error_code.h"
#include "foundations/qsl_containers.h"
#include "foundations/result.h"
#include "foundations/small_devector.h"
#include "shunt/negotiation/protocol_settings.h"
#include "shunt/protocols/zstd_compression.h"

namespace quendalith {
class InternalMetrics;
}

namespace quendalith::shunt::protocol {

using ByteBuffer = qsl::small_devector<std::uint8_t>;

// Room for the flow-control header and two batch length prefixes.
inline constexpr std::uint64_t kPayloadHeadroom = 64;
// Front room of every uncompressed payload, for lower layers' headers.
inline constexpr std::size_t kPayloadFrontRoom = 128;

struct StreamPackerMetrics;

class StreamPacker {
 public:
  enum class PayloadType : std::uint8_t {
    kSingle = 0,
    kCompressedSingle = 1,
    kBatch = 2,
    kCompressedBatch = 3,
  };
  using Output = qsl::function<void(ByteBuffer, std::uint64_t, PayloadType)>;

  struct Metadata {
    // When the oldest buffered byte came, on the packer's clock.
    std::optional<std::uint64_t> oldest_ms;
    std::uint64_t bytes = 0;
  };

  struct OutputPayload {
    ByteBuffer buffer;
    qsl::vector<std::span<const std::uint8_t>> messages;
  };

  StreamPacker(bool raw, compression::ZstdCompression::Mode mode,
               const std::optional<CompressionParameters>& incoming,
               const std::optional<CompressionParameters>& outgoing, InternalMetrics& metrics,
               const Output& output, std::uint64_t stream_count, std::uint64_t max_message_size);

  // Queues header followed by body on stream (stream_id modulo the count).
  // Fails only when an early flush fails (see Flush).
  [[nodiscard]] Result<result_detail::PlaceholderT, ErrorCode> SendMessage(
      std::span<const std::uint8_t> header, std::span<const std::uint8_t> body,
      std::uint64_t stream_id);

  // Emits the buffer of one stream / of every stream. Fails (PAYLOAD) only
  // when the compressor itself fails; the connection must then end.
  [[nodiscard]] Result<result_detail::PlaceholderT, ErrorCode> Flush(std::uint64_t stream);
  [[nodiscard]] Result<result_detail::PlaceholderT, ErrorCode> Flush();

  // Inline: asked after every message, and an optional returned from a
  // call went through the stack (a store then a wider load, a stall).
  std::optional<std::uint64_t> RecommendedFlushableStream(std::uint64_t minimum_bytes) const {
    if (global_.bytes < minimum_bytes) return std::nullopt;
    return FullestStream();
  }
  const Metadata& GlobalMetadata() const { return global_; }
  std::span<const Metadata> StreamMetadata() const { return metadata_; }
  std::uint64_t stream_count() const { return streams_.size(); }
  double ratio_estimate() const { return ratio_estimate_; }

  [[nodiscard]] Result<OutputPayload, ErrorCode> InputPayload(ByteBuffer payload,
                                                              std::uint64_t stream,
                                                              PayloadType type);
  // The same for a payload the caller keeps alive while it uses the
  // messages: they are views of it, unless it had to be decompressed (then
  // of the result's buffer).
  [[nodiscard]] Result<OutputPayload, ErrorCode> InputPayloadView(std::span<const std::uint8_t> payload,
                                                                  std::uint64_t stream,
                                                                  PayloadType type);

  // Makes streams up to index `stream` exist, each like the first ones
  // (same memory budgets), for a receiver whose payloads arrive on more
  // indexes than it has streams. Sends are not affected: they use the
  // stream ids they are given. The caller bounds `stream`.
  void EnsureStream(std::uint64_t stream);

  // The clock used for the oldest-message times; tests replace it.
  void set_clock(qsl::function<std::uint64_t()> clock) { clock_ = std::move(clock); }

 private:
  // The stream holding the most bytes (on a tie the one with the oldest
  // message, then the lowest).
  std::uint64_t FullestStream() const;
  // Splits `bytes` (which `out.buffer` may hold) into messages.
  [[nodiscard]] Result<OutputPayload, ErrorCode> Unpack(std::span<const std::uint8_t> bytes,
                                                        std::uint64_t stream, PayloadType type,
                                                        OutputPayload out);
  struct Stream {
    compression::ZstdCompression zstd;
    ByteBuffer buffer;
    std::uint64_t count = 0;
  };

  Result<result_detail::PlaceholderT, ErrorCode> FlushOne(std::uint64_t s);
  void RecomputeGlobal();
  std::uint64_t Now() const;

  int incoming_state_;
  int outgoing_state_;
  compression::ZstdCompression::Mode mode_;
  InternalMetrics& metrics_;
  Output output_;
  std::uint64_t max_message_size_;
  qsl::vector<std::uint8_t> scratch_;
  compression::ZstdCompression::Parameters stream_parameters_;
  qsl::vector<Stream> streams_;
  qsl::vector<Metadata> metadata_;
  Metadata global_;
  double ratio_estimate_ = 1.0;
  qsl::function<std::uint64_t()> clock_;
};

// A StreamPacker that carries the payload type in the payload's first byte
// (when the direction is not raw), for transports without a type field.
class EmbeddedStreamPacker {
 public:
  using Output = qsl::function<void(ByteBuffer, std::uint64_t)>;

  EmbeddedStreamPacker(bool raw, compression::ZstdCompression::Mode mode,
                       const std::optional<CompressionParameters>& incoming,
                       const std::optional<CompressionParameters>& outgoing,
                       InternalMetrics& metrics, const Output& output, std::uint64_t stream_count,
                       std::uint64_t max_message_size);
  // The inner output callable points at this object.
  EmbeddedStreamPacker(const EmbeddedStreamPacker&) = delete;
  EmbeddedStreamPacker& operator=(const EmbeddedStreamPacker&) = delete;

  StreamPacker& packer() { return packer_; }
  [[nodiscard]] Result<StreamPacker::OutputPayload, ErrorCode> InputPayload(ByteBuffer payload,
                                                                            std::uint64_t stream);

 private:
  bool raw_;
  Output output_;
  StreamPacker packer_;
};

}  // namespace quendalith::shunt::protocol

#endif  // QUENDALITH_SHUNT_PROTOCOLS_STREAM_PACKER_H_
