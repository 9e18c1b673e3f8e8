/*
 * Queues outgoing messages per stream, emits each stream's queue as one payload, and turns a
 * received payload back into views of its messages. SendMessage appends to a stream's buffer;
 * Flush passes that buffer through FlushOne to the compressor, if that direction has one, and then
 * to the output callback. Received payloads go through Unpack, which decompresses first and splits
 * batches second. The size and age of each buffer are mirrored in per-stream metadata, from which
 * both Flush overloads rebuild the global totals. The embedded variant wraps the same packer and
 * carries the payload type in a leading byte.
 */
#include "shunt/protocols/stream_packer.h"

#include <limits>

#include "foundations/coarse_steady_clock.h"
#include "foundations/internal_metrics.h"
#include "foundations/metric_registry.h"
#include "schema_object/pbio_wire.h"
#include "shunt/protocols/wire_codec.h"

namespace quendalith::shunt::protocol {
namespace {

using quendalith::detail::MetricRegistrar;
using quendalith::detail::TagOf;

// The registrars below take the addresses of these ids, so they must stay mutable and be defined
// before them.
std::uint64_t bytes_saved_id = 0;
std::uint64_t bytes_saved_rate_id = 0;
std::uint64_t ratio_id = 0;
[[maybe_unused]] const MetricRegistrar kSaved = MetricRegistrar::GaugeUnsigned(
    &bytes_saved_id, "stream_packer_compression_bytes_saved", TagOf<StreamPackerMetrics>());
// Shares its base name with the gauge above; only the "_rate" suffix keeps the two apart. FlushOne
// feeds both the same number.
[[maybe_unused]] const MetricRegistrar kSavedRate =
    MetricRegistrar::Rate(&bytes_saved_rate_id, "stream_packer_compression_bytes_saved",
                          TagOf<StreamPackerMetrics>(), "_rate");
[[maybe_unused]] const MetricRegistrar kRatio = MetricRegistrar::GaugeDouble(
    &ratio_id, "stream_packer_compression_ratio_estimate", TagOf<StreamPackerMetrics>());

// Adapter that lets wire::prepend encode a bare varint: the codec visits the field through take.
// Used only for the first message's length, which has to go in front of bytes already buffered.
struct Length {
  wire::VarintU<std::uint64_t> value;
  template <typename V>
  void take(V& v) {
    value.take(v);
  }
};

// A message's length in front of it in a batch, written in place (built
// elsewhere and copied, its bytes were read back wider than they were
// stored, a stall per message).
void AppendLength(ByteBuffer& buffer, std::uint64_t length) {
  // The write gets the end of the n new bytes, not their start, so n must be the exact encoded
  // length: 1 for 127, 2 for 300.
  const std::uint32_t n = ::pbio::VarintLength(length);
  ::pbio::WriteVarint(length, buffer.extend_back(n) + n);
}

ByteBuffer WithFrontRoom(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b = {}) {
  // Both parts are sized up front, so the appends need not grow the block and the front room stays
  // free for lower layers.
  ByteBuffer out(kPayloadFrontRoom, a.size() + b.size(), qsl::initial_capacity_tag{});
  out.append(a);
  out.append(b);
  return out;
}

// Keeps a huge configured message limit from wrapping into a tiny one: the largest 64-bit value
// plus 64 would otherwise come out as 63 and reject nearly every payload.
std::uint64_t SaturatingAdd(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

}  // namespace

StreamPacker::StreamPacker(bool raw, compression::ZstdCompression::Mode mode,
                           const std::optional<CompressionParameters>& incoming,
                           const std::optional<CompressionParameters>& outgoing,
                           InternalMetrics& metrics, const Output& output,
                           std::uint64_t stream_count, std::uint64_t max_message_size)
    : mode_(mode), metrics_(metrics), output_(output), max_message_size_(max_message_size) {
  metrics_.EnableFor<StreamPackerMetrics>();
  // Raw overrides both parameter sets for the states: even if compression parameters are given,
  // neither direction batches or compresses.
  if (raw) {
    incoming_state_ = outgoing_state_ = 0;
  } else {
    incoming_state_ = incoming.has_value() ? 2 : 1;
    outgoing_state_ = outgoing.has_value() ? 2 : 1;
  }
  // At least one stream must exist: the memory budgets divide by the count, SendMessage takes ids
  // modulo it, and FullestStream reads entry 0.
  if (stream_count == 0) stream_count = 1;
  // One output buffer serves the compressors of all streams, which works because calls never
  // overlap. Every stream's parameters hold a span of it, so it must not be resized after this
  // point.
  scratch_.assign(compression::ZstdCompression::RecommendedOutputBufferSize(), 0);
  compression::ZstdCompression::Parameters p;
  p.level = outgoing.has_value() ? outgoing->compression_level : 0;
  p.output_buffer = std::span<std::uint8_t>(scratch_);
  // The negotiated window covers the whole connection, so each stream gets an equal share, rounded
  // down: 4194304 bytes over 2 streams gives 2097152 each.
  p.compression_memory_bytes =
      outgoing.has_value() ? static_cast<std::uint32_t>(outgoing->max_window_size_bytes / stream_count) : 0;
  p.decompression_memory_bytes =
      incoming.has_value() ? static_cast<std::uint32_t>(incoming->max_window_size_bytes / stream_count) : 0;
  // Kept so that EnsureStream can build later streams with the same share; the budget is not
  // divided again as the count grows.
  stream_parameters_ = p;
  streams_.reserve(stream_count);
  for (std::uint64_t i = 0; i < stream_count; ++i) {
    streams_.push_back(Stream{compression::ZstdCompression(mode, p), ByteBuffer(), 0});
  }
  // Runs parallel to streams_: entry s describes stream s, so both must always have the same
  // length.
  metadata_.resize(stream_count);
}

// Fills every index up to the one asked for, so EnsureStream(3) on a single stream adds 1, 2 and
// 3. Streams are never removed. A larger count also changes the modulus SendMessage applies to ids
// outside the range.
void StreamPacker::EnsureStream(std::uint64_t stream) {
  if (stream < streams_.size()) return;
  streams_.reserve(stream + 1);
  metadata_.reserve(stream + 1);
  while (streams_.size() <= stream) {
    streams_.push_back(Stream{compression::ZstdCompression(mode_, stream_parameters_), ByteBuffer(), 0});
    metadata_.emplace_back();
  }
}

// The packer only compares these stamps with each other, so any non-decreasing clock works
// whatever its unit. TcpProtocol installs one in microseconds, and readers of oldest_ms must then
// use that unit too.
std::uint64_t StreamPacker::Now() const {
  if (clock_) return clock_();
  return static_cast<std::uint64_t>(shunt::GetCurrentTimeMs());
}

Result<result_detail::PlaceholderT, ErrorCode> StreamPacker::SendMessage(
    std::span<const std::uint8_t> header, std::span<const std::uint8_t> body,
    std::uint64_t stream_id) {
  if (outgoing_state_ == 0) {
    output_(WithFrontRoom(header, body), stream_id, PayloadType::kSingle);
    return {};
  }
  // Nearly always stream 0 of 1: no division then.
  const std::uint64_t s = stream_id < streams_.size() ? stream_id : stream_id % streams_.size();
  Stream& stream = streams_[s];
  const std::uint64_t size = header.size() + body.size();
  // Tested before appending, so the queued messages leave without the new one. An empty buffer
  // skips the test, which lets a single message larger than half the limit through. The length
  // prefixes still to be written are not counted in the sum.
  if (!stream.buffer.empty() && stream.buffer.size() + size > max_message_size_ / 2) {
    // Flush rather than FlushOne, because the global totals must be right again before the new
    // message is added to them.
    auto flushed = Flush(s);
    if (!flushed.ok()) return flushed;
  }
  // Read after the early flush and before any prefix is written, so the difference below covers
  // prefixes as well as message bytes. Queuing 2 bytes and then 1 takes the buffer from 2 to 5 and
  // adds 3.
  const std::uint64_t before = stream.buffer.size();
  // A lone message carries no prefix, since it may leave as a plain single. Only when a second one
  // joins does the first get its length, which at this moment is the whole buffer's size.
  if (stream.count == 1) {
    Length first{{stream.buffer.size()}};
    // A 64-bit varint always encodes.
    (void)wire::prepend(stream.buffer, first);
  }
  if (stream.count >= 1) AppendLength(stream.buffer, size);
  stream.buffer.append(header);
  stream.buffer.append(body);
  ++stream.count;
  Metadata& m = metadata_[s];
  m.bytes = stream.buffer.size();
  global_.bytes += stream.buffer.size() - before;
  // Only the first message after a flush sets the stamp. The global one is filled only when unset,
  // since on a non-decreasing clock a later stamp cannot be older.
  if (!m.oldest_ms.has_value()) {
    m.oldest_ms = Now();
    if (!global_.oldest_ms.has_value()) global_.oldest_ms = m.oldest_ms;
  }
  return {};
}

// Empties one stream into one payload. It leaves global_ stale, so callers must run
// RecomputeGlobal afterwards.
Result<result_detail::PlaceholderT, ErrorCode> StreamPacker::FlushOne(std::uint64_t s) {
  Stream& stream = streams_[s];
  if (stream.buffer.empty()) return {};
  // Reset before compressing, so a failure leaves the stream's metadata as empty as its buffer.
  metadata_[s] = Metadata{};
  // Starts with only the batch bit; the compression bit is added below if the compressed form is
  // what leaves.
  std::uint8_t type = stream.count >= 2 ? 2 : 0;
  std::optional<ByteBuffer> payload;
  if (outgoing_state_ == 2) {
    auto compressed = stream.zstd.Compress(stream.buffer.span());
    if (!compressed.ok()) {
      stream.buffer.clear();
      stream.count = 0;
      return compressed.convert_error(ErrorCode::PAYLOAD);
    }
    double ratio = 1.0;
    const std::uint64_t original = stream.buffer.size();
    // Frame mode sends the original when compression does not shrink it, as each payload stands
    // alone. Stream mode must send the compressed form even if larger: the compressor's history
    // has already advanced, and the peer's decompressor has to follow it.
    if (compressed->size() < original || mode_ != compression::ZstdCompression::Mode::kFrame) {
      // Only savings count: a larger stream-mode output must not wrap the
      // unsigned total.
      if (compressed->size() < original) {
        const std::uint64_t saved = original - compressed->size();
        metrics_.AddGauge(bytes_saved_id, static_cast<unsigned long>(saved));
        metrics_.AddRate(bytes_saved_rate_id, saved);
      }
      ratio = static_cast<double>(compressed->size()) / static_cast<double>(original);
      type |= 1;
      payload = std::move(*compressed);
    }
    // Moving average with one eighth weight on the newest payload: from 1.0, a payload shrunk to
    // 0.4 gives 0.875 + 0.05 = 0.925. A frame sent uncompressed counts as 1.0.
    ratio_estimate_ = 0.875 * ratio_estimate_ + 0.125 * ratio;
    metrics_.SetGauge(ratio_id, ratio_estimate_);
  }
  // Copied instead of moved, because the batch buffer was not built with front room.
  if (!payload.has_value()) payload = WithFrontRoom(stream.buffer.span());
  stream.count = 0;
  stream.buffer.clear();
  output_(std::move(*payload), s, static_cast<PayloadType>(type));
  return {};
}

// Rebuilt from all streams, since a flush may remove the oldest stamp and the next oldest can only
// be found by looking at the others.
void StreamPacker::RecomputeGlobal() {
  global_ = Metadata{};
  for (const Metadata& m : metadata_) {
    global_.bytes += m.bytes;
    if (m.oldest_ms.has_value() && (!global_.oldest_ms.has_value() || *m.oldest_ms < *global_.oldest_ms)) {
      global_.oldest_ms = m.oldest_ms;
    }
  }
}

Result<result_detail::PlaceholderT, ErrorCode> StreamPacker::Flush(std::uint64_t stream) {
  // An index past the last stream is a successful no-op, not an error.
  auto r = stream < streams_.size() ? FlushOne(stream) : Result<result_detail::PlaceholderT, ErrorCode>();
  RecomputeGlobal();
  return r;
}

Result<result_detail::PlaceholderT, ErrorCode> StreamPacker::Flush() {
  Result<result_detail::PlaceholderT, ErrorCode> first;
  for (std::uint64_t s = 0; s < streams_.size(); ++s) {
    auto r = FlushOne(s);
    // A failure does not stop the loop: the remaining streams are still emitted, and the caller
    // gets the first error.
    if (!r.ok() && first.ok()) first = std::move(r);
  }
  RecomputeGlobal();
  return first;
}

std::uint64_t StreamPacker::FullestStream() const {
  std::uint64_t best = 0;
  for (std::uint64_t s = 1; s < metadata_.size(); ++s) {
    const Metadata& a = metadata_[s];
    const Metadata& b = metadata_[best];
    if (a.bytes != b.bytes) {
      if (a.bytes > b.bytes) best = s;
      continue;
    }
    // A missing stamp counts as the newest possible, so a stream with a stamp wins a tie against
    // one without. The strict comparisons keep the lower index when everything is equal.
    const std::uint64_t ta = a.oldest_ms.value_or(std::numeric_limits<std::uint64_t>::max());
    const std::uint64_t tb = b.oldest_ms.value_or(std::numeric_limits<std::uint64_t>::max());
    if (ta < tb) best = s;
  }
  return best;
}

Result<StreamPacker::OutputPayload, ErrorCode> StreamPacker::InputPayload(ByteBuffer payload,
                                                                          std::uint64_t stream,
                                                                          PayloadType type) {
  OutputPayload out;
  out.buffer = std::move(payload);
  const std::span<const std::uint8_t> bytes = out.buffer.span();
  return Unpack(bytes, stream, type, std::move(out));
}

Result<StreamPacker::OutputPayload, ErrorCode> StreamPacker::InputPayloadView(
    std::span<const std::uint8_t> payload, std::uint64_t stream, PayloadType type) {
  return Unpack(payload, stream, type, OutputPayload());
}

Result<StreamPacker::OutputPayload, ErrorCode> StreamPacker::Unpack(std::span<const std::uint8_t> bytes,
                                                                    std::uint64_t stream,
                                                                    PayloadType type,
                                                                    OutputPayload out) {
  const auto bits = static_cast<std::uint8_t>(type);
  if (incoming_state_ == 0) {
    out.messages.push_back(bytes);
    return out;
  }
  // Checked for uncompressed payloads too, and before the index is used to pick a decompressor.
  if (stream >= streams_.size()) {
    return MakeError(ErrorCode::PAYLOAD, "payload arrived on stream " + std::to_string(stream) +
                                             " but only " + std::to_string(streams_.size()) +
                                             " streams exist");
  }
  if (incoming_state_ == 2 && (bits & 1) != 0) {
    auto d = streams_[stream].zstd.Decompress(bytes,
                                              SaturatingAdd(max_message_size_, kPayloadHeadroom));
    if (!d.ok()) return d.convert_error(ErrorCode::PAYLOAD);
    // The compressed bytes are read: a payload held in `out` may go.
    out.buffer = std::move(*d);
    // The view must be moved to the decompressed bytes, as its old target may just have been
    // released.
    bytes = out.buffer.span();
  }
  if ((bits & 2) == 0) {
    out.messages.push_back(bytes);
    return out;
  }
  // A batch: varint-length-prefixed messages up to its end, each listed
  // straight in the output (a batch of 64 KiB holds some 250). Lengths of
  // one or two bytes, nearly all of them, are read inline.
  const std::size_t size = bytes.size();
  std::size_t at = 0;
  while (at < size) {
    std::uint64_t length;
    std::size_t prefix;
    if (bytes[at] < 0x80) {
      length = bytes[at];
      prefix = 1;
    } else if (at + 1 < size && bytes[at + 1] < 0x80) {
      // Low seven bits first: AC 02 gives 0x2C + (2 << 7) = 44 + 256 = 300.
      length = (bytes[at] & 0x7Fu) | (std::uint64_t{bytes[at + 1]} << 7);
      prefix = 2;
    } else {
      // Takes longer prefixes and ones cut off by the payload's end; a failed read rejects the
      // whole batch.
      wire::Reader reader(bytes.subspan(at));
      length = reader.varint<std::uint64_t>();
      if (reader.failed()) return MakeError(ErrorCode::PAYLOAD, wire::kDeserializeError);
      prefix = reader.position();
    }
    // Written as a subtraction because the prefix is known to fit, whereas at + prefix + length
    // could wrap for a huge length. In 02 61 62 05 63 the second prefix sits at 3, leaving 5 - 3 -
    // 1 = 1 byte for a promised 5.
    if (size - at - prefix < length) return MakeError(ErrorCode::PAYLOAD, wire::kDeserializeError);
    out.messages.push_back(bytes.subspan(at + prefix, static_cast<std::size_t>(length)));
    at += prefix + static_cast<std::size_t>(length);
  }
  return out;
}

EmbeddedStreamPacker::EmbeddedStreamPacker(bool raw, compression::ZstdCompression::Mode mode,
                                           const std::optional<CompressionParameters>& incoming,
                                           const std::optional<CompressionParameters>& outgoing,
                                           InternalMetrics& metrics, const Output& output,
                                           std::uint64_t stream_count,
                                           std::uint64_t max_message_size)
    : raw_(raw),
      output_(output),
      packer_(raw, mode, incoming, outgoing, metrics,
              StreamPacker::Output([this](ByteBuffer payload, std::uint64_t stream,
                                          StreamPacker::PayloadType type) {
                // Raw payloads go out without a type byte, and InputPayload must make the same
                // choice. Uncompressed payloads have front room for this byte.
                if (!raw_) payload.push_front(static_cast<std::uint8_t>(type));
                output_(std::move(payload), stream);
              }),
              stream_count, max_message_size) {}

Result<StreamPacker::OutputPayload, ErrorCode> EmbeddedStreamPacker::InputPayload(
    ByteBuffer payload, std::uint64_t stream) {
  auto type = StreamPacker::PayloadType::kSingle;
  // An empty payload has no type byte to read and is passed on as a single, which yields one empty
  // message.
  if (!raw_ && !payload.empty()) {
    // Bounds the byte to the four enumerators before the cast.
    if (payload[0] > 3) return MakeError(ErrorCode::PAYLOAD, "unknown payload type " + std::to_string(payload[0]));
    type = static_cast<StreamPacker::PayloadType>(payload[0]);
    payload.consume_front(1);
  }
  return packer_.InputPayload(std::move(payload), stream, type);
}

}  // namespace quendalith::shunt::protocol
