// Forward error correction of datagrams with the Cauchy Reed-Solomon block
// codec (cm256.h). The sender groups consecutive payloads into blocks of k
// originals and, after a block's last original, sends m recovery packets;
// the receiver delivers every original the moment it arrives and rebuilds
// missing ones once any k packets of a block are in.
//
// Wire format, big-endian:
//   FecHeader   block id (u32, counts blocks from 0, wrapping), index (u8)
//   original    [FecHeader][length u16][payload]      7 + length bytes
//   recovery    [FecHeader][data]
// Index 0..k-1 is an original, k..k+m-1 a recovery packet. The codec's
// blocks are the originals' [length][payload] zero-padded to the block's
// longest; recovery data is as long as that. Example, k = 3, block 1,
// index 2, payload "hi": 00 00 00 01 02 00 02 68 69.
//
// Errors carry a text only. A failed call leaves the coder usable. The
// decoder treats every malformed packet as lost: it is dropped, counted in
// "erasure_coding_malformed_packets" and reported to the caller, and it
// never opens a block or pushes a block out of the window, so a forged
// packet cannot make a real block unrecoverable.
//
// Thread rules: one thread at a time per coder (its protocol serialises the
// calls); callbacks run synchronously inside Send and Input, possibly
// several times per call. Metric updates are atomic.
#ifndef QUENDALITH_SHUNT_DATAGRAM_ERASURE_CODING_ALGORITHM_H_
#define QUENDALITH_SHUNT_DATAGRAM_ERASURE_CODING_ALGORITHM_H_

#include <cstdint>

#include "foundations/function.h"
#include "foundations/passkey.h"
#include "foundations/qsl_containers.h"
#include "foundations/qsl_memory.h"
#include "foundations/result.h"
#include "foundations/small_devector.h"
#include "shunt/protocols/wire_codec.h"

namespace quendalith {
class InternalMetrics;
}

namespace quendalith::shunt::protocol {

using ByteBuffer = qsl::small_devector<std::uint8_t>;

struct FecHeader {
  wire::FixedInt<std::uint32_t> block_id;
  wire::FixedInt<std::uint8_t> index;

  template <typename V>
  void take(V& v) {
    block_id.take(v);
    index.take(v);
  }
};

// Bytes in front of every recovery packet's data: room for the FecHeader and
// the lower layers' headers, so nobody has to move the data.
inline constexpr std::size_t kFecRecoveryFrontRoom = 128;

// FecHeader plus the 2-byte length: what every original grows by (7).
std::uint64_t GetFecOverhead();

// One-time codec initialisation: cm256_init_(2)'s result, kept for the
// process.
int InitializeCm256();

// "invalid forward error-correction parameters" unless originals >= 1,
// recovery >= 1 and originals + recovery <= 256.
[[nodiscard]] Result<> CheckFecParameters(std::uint8_t original_packets,
                                          std::uint8_t recovery_packets);

class FecEncoder : public passkey_enabled<FecEncoder> {
 public:
  struct Parameters {
    std::uint8_t original_packets = 0;
    std::uint8_t recovery_packets = 0;
  };
  using SendCallback = qsl::function<void(ByteBuffer)>;

  // Errors: "couldn't initialize cm256", "invalid forward error-correction
  // parameters".
  [[nodiscard]] static Result<qsl::unique_ptr<FecEncoder>> Create(const Parameters& parameters);

  FecEncoder(key_type, const Parameters& parameters);

  // Frames and sends `payload` as the block's next original, then, when it
  // completes the block, the block's recovery packets. A payload over 65535
  // bytes fails with "payload size exceeds 16-bit FEC limit" and nothing is
  // sent. A block that never fills gets no recovery packets.
  [[nodiscard]] Result<> Send(ByteBuffer payload, const SendCallback& send);

  std::uint32_t block_id() const { return block_id_; }
  std::size_t stored_originals() const { return originals_.size(); }

 private:
  std::uint8_t original_packets_;
  std::uint8_t recovery_packets_;
  std::uint32_t block_id_ = 0;
  qsl::vector<ByteBuffer> originals_;  // [length][payload] of the block so far
};

class FecDecoder : public passkey_enabled<FecDecoder> {
 public:
  struct Parameters {
    std::uint8_t original_packets = 0;
    std::uint8_t recovery_packets = 0;
    std::uint8_t window_size = 0;  // blocks kept open
  };
  using DeliverCallback = qsl::function<void(ByteBuffer)>;

  // One open block. Stored packets are dropped once the block settles
  // (received reaches the original count).
  struct BatchData {
    std::uint32_t block_id = 0;
    qsl::vector<ByteBuffer> originals;  // [length][payload] by index, or empty
    qsl::vector<ByteBuffer> recovery;   // data by recovery index, or empty
    std::size_t recovery_size = 0;      // length of the first recovery data
    std::uint16_t received = 0;         // distinct packets, at most k + m
  };

  // Errors: "couldn't initialize cm256", "invalid forward error-correction
  // parameters" (also for a window of 0). Enables the erasure-coding
  // metrics in `metrics`, which must outlive the decoder.
  [[nodiscard]] static Result<qsl::unique_ptr<FecDecoder>> Create(const Parameters& parameters,
                                                                  InternalMetrics& metrics);

  FecDecoder(key_type, const Parameters& parameters, InternalMetrics& metrics);

  // Takes one received packet: delivers an original at once, keeps the
  // window and rebuilds missing originals when the block settles. Duplicates
  // and packets of settled blocks are dropped without error. Malformed
  // packets fail with one of "buffer size was smaller than FEC header size",
  // "FEC packet ID out of range", "invalid encoding of original FEC packet",
  // "invalid encoding of recovery FEC packet", "mismatched FEC recovery
  // packets", "cm256_decode failed", "failed to deserialize: invalid data"
  // or "invalid encoding of recovered FEC packet".
  [[nodiscard]] Result<> Input(ByteBuffer packet, const DeliverCallback& deliver);

  std::size_t open_blocks() const { return window_.size(); }
  std::uint64_t malformed_packets() const { return malformed_; }

 private:
  BatchData& FindOrOpen(std::uint32_t block_id);
  [[nodiscard]] Result<> Settle(BatchData& batch, const DeliverCallback& deliver);
  [[nodiscard]] Result<> Malformed(std::string_view text);

  std::uint8_t original_packets_;
  std::uint8_t recovery_packets_;
  std::uint8_t window_size_;
  InternalMetrics& metrics_;
  qsl::deque<BatchData> window_;  // oldest first
  std::uint64_t malformed_ = 0;
};

}  // namespace quendalith::shunt::protocol

#endif  // QUENDALITH_SHUNT_DATAGRAM_ERASURE_CODING_ALGORITHM_H_
