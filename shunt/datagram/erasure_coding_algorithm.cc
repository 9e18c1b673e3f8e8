/*
 * Adds recovery packets to a stream of payloads and uses them to rebuild lost ones. The encoder
 * sends each payload at once, keeps its bytes, and when a block is full sends recovery packets
 * computed over it. The decoder delivers originals as they arrive and files packets by block id in
 * a bounded window; once a block has as many distinct packets as it has originals, it rebuilds the
 * missing ones. Both sides must use the same packet counts, because an index alone tells originals
 * from recovery packets.
 */
#include "shunt/datagram/erasure_coding_algorithm.h"

#include <algorithm>
#include <limits>
#include <new>

#include "foundations/internal_metrics.h"
#include "foundations/metric_declaration.h"
#include "shunt/datagram/cm256.h"

namespace quendalith::shunt::protocol {
namespace {

using datagram::cm256_block_t;
using datagram::cm256_encoder_params_t;

// Recovered counts blocks in which lost originals were rebuilt, while unrecoverable counts those
// pushed out of the window before they could settle. One block can count as both recovered and
// completed.
const RateAndGaugeMetric<FecDecoder> kRecoveredBatches{"erasure_coding_recovered_batches"};
const RateAndGaugeMetric<FecDecoder> kCompletedBatches{"erasure_coding_completed_batches"};
const RateAndGaugeMetric<FecDecoder> kUnrecoverableBatches{"erasure_coding_unrecoverable_batches"};
const RateAndGaugeMetric<FecDecoder> kMalformedPackets{"erasure_coding_malformed_packets"};

constexpr std::string_view kInitError = "couldn't initialize cm256";
constexpr std::string_view kParameterError = "invalid forward error-correction parameters";
constexpr std::string_view kPayloadTooLarge = "payload size exceeds 16-bit FEC limit";
constexpr std::string_view kShortPacket = "buffer size was smaller than FEC header size";
constexpr std::string_view kIndexOutOfRange = "FEC packet ID out of range";
constexpr std::string_view kBadOriginal = "invalid encoding of original FEC packet";
constexpr std::string_view kBadRecovery = "invalid encoding of recovery FEC packet";
constexpr std::string_view kMismatchedRecovery = "mismatched FEC recovery packets";
constexpr std::string_view kDecodeFailed = "cm256_decode failed";
constexpr std::string_view kBadRecovered = "invalid encoding of recovered FEC packet";

// Four bytes of block id and one of index. The length prefix is not part of this header: it
// belongs to the data the codec protects, so a rebuilt original brings its own length.
constexpr std::size_t kHeaderSize = 5;
constexpr std::size_t kLengthSize = 2;
constexpr std::size_t kMaxPayload = std::numeric_limits<std::uint16_t>::max();
// The longest codec block: a full-size payload and its length.
constexpr std::size_t kMaxBlock = kMaxPayload + kLengthSize;

// High byte first: 0x01 0x2C reads as 300. The caller must have checked that two bytes are there.
std::uint16_t ReadLength(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

// Needs kHeaderSize writable bytes at p. The id goes high byte first, so block 258 with index 3
// becomes 0, 0, 1, 2, 3.
void WriteHeader(std::uint8_t* p, std::uint32_t block_id, std::uint8_t index) {
  p[0] = static_cast<std::uint8_t>(block_id >> 24);
  p[1] = static_cast<std::uint8_t>(block_id >> 16);
  p[2] = static_cast<std::uint8_t>(block_id >> 8);
  p[3] = static_cast<std::uint8_t>(block_id);
  p[4] = index;
}

// Frees a slot list's buffers and its array.
void Drop(qsl::vector<ByteBuffer>& slots) { qsl::vector<ByteBuffer>().swap(slots); }

}  // namespace

std::uint64_t GetFecOverhead() {
  static const std::uint64_t overhead = [] {
    auto size = wire::compute_size(FecHeader{});
    return (size.ok() ? *size : kHeaderSize) + kLengthSize;
  }();
  return overhead;
}

int InitializeCm256() {
  // Runs once per process, on the first call; a failed result is kept too, so each later Create
  // fails the same way.
  static const int result = datagram::cm256_init_(2);
  return result;
}

Result<> CheckFecParameters(std::uint8_t original_packets, std::uint8_t recovery_packets) {
  // The index travels in one byte, so a block can have at most 256 packets, numbered 0 to 255. The
  // fixed arrays of 256 entries in Send and Settle rely on this limit as well.
  if (original_packets < 1 || recovery_packets < 1 ||
      unsigned{original_packets} + unsigned{recovery_packets} > 256) {
    return MakeError(kParameterError);
  }
  return {};
}

// ---- Encoder -----------------------------------------------------------------

Result<qsl::unique_ptr<FecEncoder>> FecEncoder::Create(const Parameters& parameters) {
  if (InitializeCm256() != 0) return MakeError(kInitError);
  if (auto ok = CheckFecParameters(parameters.original_packets, parameters.recovery_packets); !ok) {
    return ok.forward_error();
  }
  auto encoder = qsl::make_unique<FecEncoder>(passkey_v, parameters);
  if (!encoder) throw std::bad_alloc();
  return encoder;
}

FecEncoder::FecEncoder(key_type, const Parameters& parameters)
    : original_packets_(parameters.original_packets),
      recovery_packets_(parameters.recovery_packets) {
  originals_.reserve(original_packets_);
}

// Sends the payload as an original, and on the last one of a block also sends the recovery
// packets, all before returning. With 10 originals and 3 recovery packets, the tenth call invokes
// the callback four times.
Result<> FecEncoder::Send(ByteBuffer payload, const SendCallback& send) {
  const std::size_t length = payload.size();
  if (length > kMaxPayload) return MakeError(kPayloadTooLarge);
  const auto index = static_cast<std::uint8_t>(originals_.size());

  std::uint8_t* prefix = payload.extend_front(kLengthSize);
  prefix[0] = static_cast<std::uint8_t>(length >> 8);
  prefix[1] = static_cast<std::uint8_t>(length);
  // Kept with the length prefix but before the header is added, since the codec must see exactly
  // the bytes the decoder stores after it strips the header.
  originals_.emplace_back(payload.data(), payload.size());
  WriteHeader(payload.extend_front(kHeaderSize), block_id_, index);
  send(std::move(payload));

  if (originals_.size() < original_packets_) return {};

  std::size_t block_size = 0;
  // The codec needs blocks of equal size, so the longest original sets it. Payloads of 100 and 40
  // bytes are kept as 102 and 42, and the second gets 60 zeros; the packets already sent stay
  // unpadded.
  for (const auto& original : originals_) block_size = std::max(block_size, original.size());
  cm256_block_t blocks[256];
  for (std::size_t j = 0; j < originals_.size(); ++j) {
    originals_[j].resize(block_size);  // zero padding
    blocks[j] = {originals_[j].data(), static_cast<std::uint8_t>(j)};
  }
  qsl::vector<ByteBuffer> recovery;
  recovery.reserve(recovery_packets_);
  void* outputs[256];
  for (std::size_t r = 0; r < recovery_packets_; ++r) {
    recovery.emplace_back(kFecRecoveryFrontRoom, block_size, qsl::initial_capacity_tag{});
    outputs[r] = recovery.back().extend_back(block_size);
  }
  const cm256_encoder_params_t params{original_packets_, recovery_packets_,
                                      static_cast<std::int32_t>(block_size)};
  const int rc = datagram::cm256_encode(params, blocks, outputs);
  // The block is finished either way: the next payload starts a new one.
  originals_.clear();
  // The recovery packets must carry the same id as the originals already sent, so the old value is
  // held while the member moves on.
  const std::uint32_t block_id = block_id_++;
  // The originals have all been sent by now, so a failure costs only this block's recovery
  // packets.
  if (rc != 0) return MakeError("cm256_encode failed");
  for (std::size_t r = 0; r < recovery_packets_; ++r) {
    // Recovery indexes follow the originals: with 10 and 3 they are 10, 11 and 12.
    WriteHeader(recovery[r].extend_front(kHeaderSize), block_id,
                static_cast<std::uint8_t>(original_packets_ + r));
    send(std::move(recovery[r]));
  }
  return {};
}

// ---- Decoder -----------------------------------------------------------------

Result<qsl::unique_ptr<FecDecoder>> FecDecoder::Create(const Parameters& parameters,
                                                       InternalMetrics& metrics) {
  if (InitializeCm256() != 0) return MakeError(kInitError);
  // With a window of zero, FindOrOpen would remove the very block it had just opened and return a
  // reference to nothing.
  if (parameters.window_size == 0) return MakeError(kParameterError);
  if (auto ok = CheckFecParameters(parameters.original_packets, parameters.recovery_packets); !ok) {
    return ok.forward_error();
  }
  auto decoder = qsl::make_unique<FecDecoder>(passkey_v, parameters, metrics);
  if (!decoder) throw std::bad_alloc();
  return decoder;
}

FecDecoder::FecDecoder(key_type, const Parameters& parameters, InternalMetrics& metrics)
    : original_packets_(parameters.original_packets),
      recovery_packets_(parameters.recovery_packets),
      window_size_(parameters.window_size),
      metrics_(metrics) {
  metrics_.EnableFor<FecDecoder>();
}

// Every refusal in Input and Settle passes through here, which keeps the member count and the
// metric in step.
Result<> FecDecoder::Malformed(std::string_view text) {
  ++malformed_;
  kMalformedPackets.Add(metrics_);
  return MakeError(text);
}

// A new block goes to the back, and a full window loses its front one, the oldest by opening and
// not by id. With a window of 3 holding 7, 8 and 9, a packet for 10 removes 7.
FecDecoder::BatchData& FecDecoder::FindOrOpen(std::uint32_t block_id) {
  // Block ids have no order (they wrap): equality only, oldest first.
  for (auto& batch : window_) {
    if (batch.block_id == block_id) return batch;
  }
  window_.emplace_back();
  window_.back().block_id = block_id;
  if (window_.size() > window_size_) {
    if (window_.front().received < original_packets_) kUnrecoverableBatches.Add(metrics_);
    window_.pop_front();  // references to the other blocks stay valid
  }
  return window_.back();
}

// Checks the packet, files it under its block, delivers it if it is a new original, and settles
// the block when this packet completes the needed number.
Result<> FecDecoder::Input(ByteBuffer packet, const DeliverCallback& deliver) {
  if (packet.size() < kHeaderSize) return Malformed(kShortPacket);
  auto header = wire::consume<FecHeader>(packet);
  if (!header.ok()) return Malformed(header.message());
  const std::uint32_t block_id = header->block_id.value;
  const std::uint8_t index = header->index.value;
  const unsigned total = unsigned{original_packets_} + recovery_packets_;

  // Everything the packet itself says is checked before any block is opened
  // or pushed out: a malformed packet must not cost a real block.
  if (index >= total) return Malformed(kIndexOutOfRange);
  const bool is_original = index < original_packets_;
  if (is_original) {
    // The size test comes first so that the read stays in bounds and the subtraction cannot wrap.
    // Even an empty payload leaves two bytes here, so a filled slot is never empty and empty() can
    // mean "not arrived".
    if (packet.size() < kLengthSize || ReadLength(packet.data()) != packet.size() - kLengthSize) {
      return Malformed(kBadOriginal);
    }
  } else if (packet.size() < kLengthSize || packet.size() > kMaxBlock) {
    return Malformed(kBadRecovery);
  }

  BatchData& batch = FindOrOpen(block_id);
  // Reaching original_packets_ is the only mark of a settled block, whose slots are already freed.
  // An original that turns up after being rebuilt stops here and is not delivered twice.
  if (batch.received >= original_packets_) {
    // Settled: only counted, up to the one that completes the block.
    if (batch.received < total && ++batch.received == total) kCompletedBatches.Add(metrics_);
    return {};
  }

  if (is_original) {
    if (batch.originals.empty()) batch.originals.resize(original_packets_);
    ByteBuffer& slot = batch.originals[index];
    if (!slot.empty()) return {};  // duplicate
    ++batch.received;
    // Stored before the prefix is cut off and the packet moved away, because the codec needs the
    // prefix.
    slot = ByteBuffer(packet.data(), packet.size());
    packet.consume_front(kLengthSize);
    deliver(std::move(packet));
  } else {
    const std::size_t r = index - original_packets_;
    if (batch.recovery.empty()) batch.recovery.resize(recovery_packets_);
    ByteBuffer& slot = batch.recovery[r];
    if (!slot.empty()) return {};  // duplicate
    // Zero means no recovery packet is stored yet; it cannot be a real size, since at least two
    // bytes were required above.
    if (batch.recovery_size != 0 && batch.recovery_size != packet.size()) {
      return Malformed(kMismatchedRecovery);
    }
    ++batch.received;
    batch.recovery_size = packet.size();
    slot = std::move(packet);
  }

  // True only for the packet that brings the count to this value, so Settle runs once per block.
  if (batch.received != original_packets_) return {};
  auto settled = Settle(batch, deliver);
  // Freed even if Settle failed. The record itself stays in the window so that late packets are
  // still recognised as belonging to a settled block.
  Drop(batch.originals);
  Drop(batch.recovery);
  return settled;
}

Result<> FecDecoder::Settle(BatchData& batch, const DeliverCallback& deliver) {
  bool any_recovery = false;
  for (const auto& slot : batch.recovery) any_recovery = any_recovery || !slot.empty();
  if (!any_recovery) return {};  // every original arrived and went out already

  const std::size_t block_size = batch.recovery_size;
  // The list is still unallocated if only recovery packets arrived, yet the loop below indexes it.
  if (batch.originals.empty()) batch.originals.resize(original_packets_);
  cm256_block_t blocks[256];
  ByteBuffer* rebuilt_buffers[256];  // recovery data that becomes originals
  std::size_t rebuilt_count = 0;
  std::size_t next_recovery = 0;
  // Each missing original's place is filled by the next stored recovery packet. With 4 originals
  // and 2 recovery packets, if original 1 and recovery index 4 are lost, the blocks carry indexes
  // 0, 5, 2, 3 and the data of 5 becomes original 1.
  for (std::size_t i = 0; i < original_packets_; ++i) {
    ByteBuffer& original = batch.originals[i];
    if (!original.empty()) {
      original.resize(block_size);  // zero padding (or cut)
      blocks[i] = {original.data(), static_cast<std::uint8_t>(i)};
      continue;
    }
    while (next_recovery < batch.recovery.size() && batch.recovery[next_recovery].empty()) {
      ++next_recovery;
    }
    // As many recovery packets are stored as originals are missing.
    if (next_recovery == batch.recovery.size()) return Malformed(kDecodeFailed);
    ByteBuffer& data = batch.recovery[next_recovery];
    blocks[i] = {data.data(), static_cast<std::uint8_t>(original_packets_ + next_recovery)};
    rebuilt_buffers[rebuilt_count++] = &data;
    ++next_recovery;
  }
  const cm256_encoder_params_t params{original_packets_, recovery_packets_,
                                      static_cast<std::int32_t>(block_size)};
  if (datagram::cm256_decode(params, blocks) != 0) return Malformed(kDecodeFailed);

  // The i-th recovery block given is the i-th missing original, so the
  // rebuilt ones come out in increasing original index.
  for (std::size_t n = 0; n < rebuilt_count; ++n) {
    ByteBuffer& data = *rebuilt_buffers[n];
    if (data.size() < kLengthSize) return Malformed(wire::kDeserializeError);
    const std::size_t length = ReadLength(data.data());
    // The length comes out of the decoding, so it is checked before use. In a block of 102 bytes,
    // a length of 40 passes the limit of 100, and the 60 padding zeros are cut off below.
    // Originals rebuilt earlier in the loop have already been delivered if this one is refused.
    if (length > data.size() - kLengthSize) return Malformed(kBadRecovered);
    data.consume_front(kLengthSize);
    data.resize(length);
    deliver(std::move(data));
  }
  kRecoveredBatches.Add(metrics_);
  return {};
}

}  // namespace quendalith::shunt::protocol
