/*
 * Joins outgoing KCP buffers into datagrams, compressed with zstd at the highest level, and splits
 * received datagrams back into segments. Sent buffers wait in the data source until enough bytes
 * are queued or Flush drains them. FlushOne packs from the front of the queue, hands the datagram
 * to the output and only then drops the buffers it took. The amount to gather follows the
 * compressor's ratio estimate, so it is worked out again after each compressed datagram.
 */
#include "shunt/datagram/kcp_packetizer.h"

#include <algorithm>
#include <utility>

#include "foundations/internal_metrics.h"
#include "foundations/metric_registry.h"

namespace quendalith::shunt::protocol {
namespace {

using quendalith::detail::MetricRegistrar;
using quendalith::detail::TagOf;

std::uint64_t average_per_packet_id = 0;
[[maybe_unused]] const MetricRegistrar kAveragePerPacket = MetricRegistrar::GaugeDouble(
    &average_per_packet_id, "kcp_packetizer_average_messages_per_packet", TagOf<KcpPacketizer>());

// The segment's payload length sits in the last four of these bytes, at offset 20.
constexpr std::size_t kSegmentHeader = 24;

ErrorT<ErrorCode> ParseError() {
  return MakeError(ErrorCode::PAYLOAD, "failed to parse packed KCP packets");
}

// The negated test also sends NaN to 0. The upper literal rounds to 2^64 as a double, and
// converting that or more to 64 bits would be undefined.
std::uint64_t ToSize(double v) {
  if (!(v > 0)) return 0;
  if (v >= 18446744073709551615.0) return ~std::uint64_t{0};
  return static_cast<std::uint64_t>(v);
}

std::uint64_t DecompressionLimit(std::uint64_t max_message_size) {
  return std::min(max_message_size, kMaxDecompressedDatagramBytes);
}

}  // namespace

namespace detail {

// Copies buffers from the front without removing them. After a fill that took 5, a retry considers
// 4; after one that took 1, it considers that one again.
Result<KcpDataSource::Buffer> KcpDataSource::fill(std::uint64_t max_bytes) {
  // A retry of the same datagram considers one buffer fewer than the last
  // fill took, but never none.
  std::size_t candidates = queue.size();
  if (start.has_value()) candidates = std::min(candidates, std::max<std::size_t>(*start, 2) - 1);
  std::uint64_t total = 0;
  std::size_t taken = 0;
  for (; taken < candidates; ++taken) {
    const std::uint64_t size = queue[taken].size();
    // The first buffer is taken even if it alone exceeds max_bytes, so a fill always progresses.
    // Sizes 500, 600 and 300 with a limit of 1200 yield the first two.
    if (taken > 0 && total + size > max_bytes) break;
    total += size;
  }
  Buffer out(kPacketFrontRoom, static_cast<std::size_t>(total), qsl::initial_capacity_tag{});
  for (std::size_t i = 0; i < taken; ++i) out.append(queue[i].data(), queue[i].size());
  // Remembered for a retry and for DropFilled, which removes exactly these buffers.
  start = taken;
  filled_bytes = total;
  return out;
}

void KcpDataSource::Push(Buffer buffer) {
  queued_bytes += buffer.size();
  queue.push_back(std::move(buffer));
}

std::size_t KcpDataSource::DropFilled() {
  const std::size_t taken = start.value_or(0);
  for (std::size_t i = 0; i < taken; ++i) queue.pop_front();
  queued_bytes -= filled_bytes.value_or(0);
  start.reset();
  filled_bytes.reset();
  return taken;
}

}  // namespace detail

KcpPacketizer::KcpPacketizer(Level receive_level, Level send_level, InternalMetrics& metrics,
                             std::uint64_t datagram_size_limit, std::uint64_t max_message_size,
                             Output output)
    : receive_level_(receive_level),
      send_level_(send_level),
      metrics_(&metrics),
      datagram_size_limit_(datagram_size_limit),
      max_message_size_(max_message_size),
      output_(std::move(output)),
      zstd_(compression::ZstdCompression::Mode::kFrame, {3, std::nullopt, 4194304, 4194304}),
      source_(qsl::make_unique<detail::KcpDataSource>()),
      // Fills stay within what a receiver decompresses (the first fill
      // target is at most half of this).
      compressing_(&zstd_, &metrics, std::min(max_message_size, 2 * DecompressionLimit(max_message_size))) {
  detail::EnablePacketizerMetrics(metrics);
  metrics.EnableFor<KcpPacketizer>();
  // Has to wait until compressing_ exists, since the target uses its ratio estimate.
  fill_target_ = FillTarget();
}

KcpPacketizer::~KcpPacketizer() = default;

// One byte of the datagram is kept for the marker. A limit of 1200 and a ratio of 0.5 give 1199 /
// 0.5 = 2398 bytes to gather, unless the bound is lower.
std::uint64_t KcpPacketizer::FillTarget() const {
  const std::uint64_t budget = datagram_size_limit_ > 0 ? datagram_size_limit_ - 1 : 0;
  const std::uint64_t bound =
      std::min(max_message_size_, 2 * DecompressionLimit(max_message_size_)) / 2;
  return std::min(bound, ToSize(static_cast<double>(budget) / compressing_.ratio_estimate()));
}

void KcpPacketizer::SendKcpPacket(Buffer buffer) {
  if (send_level_ == Level::kNone) {
    output_(std::move(buffer));
    return;
  }
  source_->Push(std::move(buffer));
  const bool full = send_level_ == Level::kCompressed
                        ? fill_target_ < source_->queued_bytes
                        : datagram_size_limit_ <= source_->queued_bytes;
  if (full) {
    // Flush reports a failing datagram; here the data simply stays queued.
    (void)FlushOne();
  }
}

KcpStatus KcpPacketizer::Flush() {
  // Ends because each successful FlushOne removes at least one buffer.
  while (!source_->queue.empty()) {
    auto sent = FlushOne();
    if (!sent.ok()) return sent;
  }
  metrics_->SetGauge(average_per_packet_id, mean_buffers_);
  return {};
}

KcpStatus KcpPacketizer::FlushOne() {
  if (source_->queue.empty() || send_level_ == Level::kNone) return {};
  // Lets the first fill see the whole queue; retries within fill_packet then shrink from there.
  source_->start.reset();
  if (send_level_ == Level::kPacked) {
    auto raw = source_->fill(datagram_size_limit_);
    output_(std::move(*raw));
  } else {
    const std::uint64_t budget = datagram_size_limit_ > 0 ? datagram_size_limit_ - 1 : 0;
    auto packet = compressing_.fill_packet(*source_, budget);
    if (!packet.ok()) {
      // Forgets the fill but keeps the buffers queued, so a later flush tries them again.
      source_->start.reset();
      source_->filled_bytes.reset();
      return packet.convert_error(ErrorCode::TRANSPORT, "failed to pack KCP packets");
    }
    // Takes the byte left out of the budget; InputPayload reads it back as the compression flag.
    packet->bytes.push_front(packet->compressed ? 1 : 0);
    output_(std::move(packet->bytes));
    fill_target_ = FillTarget();
  }
  const std::size_t buffers = source_->DropFilled();
  ++datagrams_;
  // Running mean without a stored sum: 4 buffers and then 2 give 4, then 4 + (2 - 4) / 2 = 3.
  mean_buffers_ += (static_cast<double>(buffers) - mean_buffers_) / static_cast<double>(datagrams_);
  return {};
}

Result<KcpPacketizer::Segments, ErrorCode> KcpPacketizer::InputPayload(Buffer datagram) {
  Segments out;
  if (receive_level_ == Level::kNone) {
    out.buffer = std::move(datagram);
    // The span refers to the bytes of out.buffer, so the buffer must outlive it.
    out.segments.push_back(out.buffer.span());
    return out;
  }
  if (receive_level_ == Level::kCompressed) {
    if (datagram.empty()) return ParseError();
    const bool compressed = datagram[0] != 0;
    datagram.consume_front(1);
    if (compressed) {
      auto plain = zstd_.Decompress(datagram.span(), DecompressionLimit(max_message_size_));
      if (!plain.ok()) return MakeError(ErrorCode::PAYLOAD, plain.message());
      datagram = std::move(*plain);
    }
  }
  out.buffer = std::move(datagram);
  const std::uint8_t* data = out.buffer.data();
  const std::uint64_t size = out.buffer.size();
  // An empty payload is valid and yields no segments.
  if (size == 0) return out;
  if (size < kSegmentHeader) return ParseError();
  std::uint64_t offset = 0;
  // For 100 bytes, a first length of 30 ends at 54 and a second of 22 ends at 100, giving two
  // segments. Any mismatch rejects the whole datagram.
  for (;;) {
    const std::uint8_t* length_field = data + offset + 20;
    const std::uint64_t length = static_cast<std::uint64_t>(length_field[0]) |
                                 (static_cast<std::uint64_t>(length_field[1]) << 8) |
                                 (static_cast<std::uint64_t>(length_field[2]) << 16) |
                                 (static_cast<std::uint64_t>(length_field[3]) << 24);
    // The length is below 2^32, so this 64-bit sum cannot wrap before the bounds check.
    const std::uint64_t end = offset + kSegmentHeader + length;
    if (end > size) return ParseError();
    out.segments.emplace_back(data + offset, static_cast<std::size_t>(end - offset));
    if (end == size) return out;
    // Guarantees a full header before the next pass reads its length field.
    if (size - end < kSegmentHeader) return ParseError();
    offset = end;
  }
}

}  // namespace quendalith::shunt::protocol
