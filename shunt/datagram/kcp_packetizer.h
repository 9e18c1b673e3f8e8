// Packs the KCP output buffers of all streams of one connection into
// datagrams, and splits received datagrams back into KCP segments.
//
// Datagram format by level:
//   0: one KCP output buffer as the engine emitted it
//   1: whole KCP output buffers back to back (segments of any streams)
//   2: u8 flag (0 plain, any other value compressed), then the level-1
//      concatenation or one complete zstd frame that decompresses to it
// A segment is a 24-byte header whose u32 little-endian at offset 20 is the
// data length, then the data; a level-1 body is whole segments and nothing
// else. Example (level 2, plain): 00 | 24-byte header with length 2 | 2 bytes.
//
// Level 2 compresses a datagram only when that is smaller, sizing each fill
// from a smoothed compression ratio (compressing_packetizer). A compressed
// datagram may expand to at most kMaxDecompressedDatagramBytes (or the
// maximum message size, if smaller): a few bytes of zstd cannot make us
// allocate gigabytes. Our own fills stay within the same bound, so a peer
// of this library never refuses what we send.
//
// Errors carry ErrorCode::PAYLOAD for input that does not parse. No threads:
// one caller at a time (the connection's protocol).
#ifndef QUENDALITH_SHUNT_DATAGRAM_KCP_PACKETIZER_H_
#define QUENDALITH_SHUNT_DATAGRAM_KCP_PACKETIZER_H_

#include <cstdint>
#include <optional>
#include <span>

#include "foundations/function.h"
#include "foundations/network_error_code.h"
#include "foundations/qsl_containers.h"
#include "foundations/qsl_memory.h"
#include "foundations/result.h"
#include "foundations/small_devector.h"
#include "shunt/protocols/packetizer.h"
#include "shunt/protocols/zstd_compression.h"

namespace quendalith {
class InternalMetrics;
}

namespace quendalith::shunt::protocol {

// Front room of every datagram the packetizer builds. Enough for the
// headers put in front on the way out, and with it the buffer can take the
// DTLS record sealed from it (its header, tag and the session header more)
// once the payload is sealed, so the record needs no buffer of its own.
inline constexpr std::size_t kPacketFrontRoom = 64;
inline constexpr std::uint64_t kMaxDecompressedDatagramBytes = 4u << 20;

// Success without a value, or an error of the networking stack.
using KcpStatus = Result<result_detail::PlaceholderT, ErrorCode>;

namespace detail {

// The queue of KCP output buffers waiting to be packed. `start` is the
// number of buffers the previous fill of the current datagram took (empty
// on its first fill); a retry considers one buffer fewer.
class KcpDataSource {
 public:
  using Buffer = qsl::small_devector<std::uint8_t>;

  // Whole buffers from the front while the total stays within max_bytes;
  // at least one buffer, even one larger than max_bytes.
  Result<Buffer> fill(std::uint64_t max_bytes);

  void Push(Buffer buffer);
  // Drops the buffers the last fill took; returns how many.
  std::size_t DropFilled();

  std::optional<std::size_t> start;
  std::optional<std::uint64_t> filled_bytes;
  qsl::deque<Buffer> queue;
  std::uint64_t queued_bytes = 0;
};

}  // namespace detail

class KcpPacketizer {
 public:
  enum class Level : std::uint8_t { kNone = 0, kPacked = 1, kCompressed = 2 };
  using Buffer = qsl::small_devector<std::uint8_t>;
  using Output = qsl::function<void(Buffer)>;

  // A received datagram and the spans of its segments inside it.
  struct Segments {
    Buffer buffer;
    qsl::vector<std::span<const std::uint8_t>> segments;
  };

  // metrics is borrowed and must outlive the packetizer. datagram_size_limit
  // counts the flag byte; max_message_size bounds decompression.
  KcpPacketizer(Level receive_level, Level send_level, InternalMetrics& metrics,
                std::uint64_t datagram_size_limit, std::uint64_t max_message_size, Output output);
  ~KcpPacketizer();
  KcpPacketizer(const KcpPacketizer&) = delete;
  KcpPacketizer& operator=(const KcpPacketizer&) = delete;

  // Bytes the send level adds to a datagram: the KCP MTU is the limit less this.
  std::uint64_t GetOverhead() const { return send_level_ == Level::kCompressed ? 1 : 0; }

  // One buffer a KCP engine emitted; builds at most one datagram when
  // enough is queued (an error there is dropped: Flush reports it).
  void SendKcpPacket(Buffer buffer);
  // Packs and sends everything queued.
  [[nodiscard]] KcpStatus Flush();
  // Packs and sends one datagram from the front of the queue.
  [[nodiscard]] KcpStatus FlushOne();

  [[nodiscard]] Result<Segments, ErrorCode> InputPayload(Buffer datagram);

  std::uint64_t queued_bytes() const { return source_->queued_bytes; }
  std::uint64_t fill_target() const { return fill_target_; }
  double average_buffers_per_datagram() const { return mean_buffers_; }
  double compression_ratio_estimate() const { return compressing_.ratio_estimate(); }

 private:
  std::uint64_t FillTarget() const;

  Level receive_level_;
  Level send_level_;
  InternalMetrics* metrics_;
  std::uint64_t datagram_size_limit_;
  std::uint64_t max_message_size_;
  Output output_;
  compression::ZstdCompression zstd_;
  qsl::unique_ptr<detail::KcpDataSource> source_;
  compressing_packetizer<compression::ZstdCompression> compressing_;
  std::uint64_t fill_target_ = 0;
  double mean_buffers_ = 1.0;
  std::uint64_t datagrams_ = 0;
};

}  // namespace quendalith::shunt::protocol

#endif  // QUENDALITH_SHUNT_DATAGRAM_KCP_PACKETIZER_H_
