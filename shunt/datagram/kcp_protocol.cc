/*
 * Joins the layers of a KCP connection and moves messages through them. An outgoing message passes
 * flow control, the stream packer, fragmentation, the KCP engine, the packetizer and, if
 * configured, erasure coding before it reaches the interface; received payloads take the reverse
 * path. Create builds the layers and links them with callbacks into the protocol object, so it
 * must succeed before any other method is used. Updates scheduled on the interface drive flushes,
 * acknowledgements and resends. Errors that end the connection go through Fail.
 */
#include "shunt/datagram/kcp_protocol.h"

#include <algorithm>
#include <string>

#include "foundations/internal_metrics.h"
#include "foundations/metric_registry.h"

namespace quendalith::shunt::protocol {
namespace {

using connection::ProtocolInterface;
using quendalith::detail::MetricRegistrar;
using quendalith::detail::TagOf;

// The registrar below takes the address of this id, and InputPayload passes its value to SetGauge.
// The zero is a constant initializer, so it is in place before the registrar runs.
std::uint64_t dropped_datagrams_id = 0;
[[maybe_unused]] const MetricRegistrar kDroppedDatagrams = MetricRegistrar::GaugeUnsigned(
    &dropped_datagrams_id, "kcp_dropped_datagrams", TagOf<KcpProtocol>());

// The local window is what this side receives and the remote one what the peer receives, so the
// two ends read the same settings crosswise. With a server window of 1 MiB and a client window of
// 256 KiB, the server gets local 1 MiB and remote 256 KiB, and the client the opposite. Without
// settings both take the default.
FlowControlParameters Windows(const ProtocolSettings& settings, bool server) {
  FlowControlParameters p{KcpProtocol::kDefaultWindowBytes, KcpProtocol::kDefaultWindowBytes};
  if (settings.flow_control.has_value()) {
    const auto& fc = *settings.flow_control;
    p.local_window_bytes = server ? fc.server_receive_window_size_bytes : fc.client_receive_window_size_bytes;
    p.remote_window_bytes = server ? fc.client_receive_window_size_bytes : fc.server_receive_window_size_bytes;
  }
  return p;
}

// Only V1 packs several buffers into a datagram; for other versions the compression setting has no
// effect on the level. Called once per direction, so the two levels can differ.
KcpPacketizer::Level LevelFor(ProtocolSettings_Kcp::Version version,
                              const std::optional<CompressionParameters>& compression) {
  if (version != ProtocolSettings_Kcp::Version::V1) return KcpPacketizer::Level::kNone;
  return compression.has_value() ? KcpPacketizer::Level::kCompressed : KcpPacketizer::Level::kPacked;
}

}  // namespace

// Leaves every layer unbuilt; Create fills them in.
KcpProtocol::KcpProtocol(passkey<KcpProtocol>, ProtocolInterface& interface, Clock clock)
    : ConnectionProtocol(interface), clock_(std::move(clock)) {}

// Reverse order of building; nothing buffered is sent.
KcpProtocol::~KcpProtocol() {
  erasure_coding_.reset();
  // The engine was created on top of *packetizer_, so it goes before the packetizer does.
  kcp_.reset();
  packetizer_.reset();
  fragmentation_.reset();
  stream_packer_.reset();
  flow_control_.reset();
}

connection::ProtocolResult KcpProtocol::Create(ProtocolInterface& interface,
                                               const ProtocolSettings& settings,
                                               const connection::InternalSettings& internal_settings,
                                               Clock clock) {
  if (!settings.kcp_settings.has_value()) {
    return MakeError(ErrorCode::INVALID_ARGUMENT, "KCP protocol settings are missing");
  }
  const bool server = interface.is_server();
  const auto version = internal_settings.kcp_version;
  // An enum object can hold a number outside its named values, so the range is checked on the raw
  // number.
  if (static_cast<std::uint8_t>(version) > 2) {
    return MakeError(ErrorCode::INVALID_ARGUMENT,
                     "unsupported KCP version " + std::to_string(static_cast<int>(version)));
  }
  const KcpParameters& own = server ? settings.kcp_settings->server : settings.kcp_settings->client;
  // Downstream runs from server to client, so the server sends with the downstream settings and
  // the client receives with them.
  const auto& send_codec = server ? settings.erasure_codec_downstream : settings.erasure_codec_upstream;
  const auto& receive_codec = server ? settings.erasure_codec_upstream : settings.erasure_codec_downstream;
  const auto& send_compression = server ? settings.compression_downstream : settings.compression_upstream;
  const auto& receive_compression =
      server ? settings.compression_upstream : settings.compression_downstream;

  auto p = qsl::make_unique<KcpProtocol>(passkey<KcpProtocol>{}, interface, std::move(clock));
  // The callbacks below capture this raw pointer. The object lives on the heap, so its address
  // stays the same when the unique_ptr is moved to the caller.
  KcpProtocol* self = p.get();
  interface.metrics().EnableFor<KcpProtocol>();
  p->max_message_size_ = internal_settings.max_message_size_bytes;
  const std::uint64_t payload_mtu = interface.payload_mtu();
  std::uint64_t mtu = payload_mtu;

  // A codec in either direction is enough to need the coding layer, since one object serves both.
  if (send_codec.has_value() || receive_codec.has_value()) {
    auto coding = ErasureCoding::Create(send_codec, receive_codec, interface.metrics());
    if (!coding.ok()) return coding.forward_error();
    p->erasure_coding_.emplace(std::move(*coding));
  }
  p->send_level_ = LevelFor(version, send_compression);
  p->receive_level_ = LevelFor(version, receive_compression);
  const std::uint64_t fec_overhead = p->erasure_coding_ ? p->erasure_coding_->GetOverhead() : 0;
  // The packetizer does not exist yet, so its overhead is worked out here and must agree with
  // KcpPacketizer::GetOverhead.
  const std::uint64_t packetizer_overhead = p->send_level_ == KcpPacketizer::Level::kCompressed ? 1 : 0;
  // Checked before subtracting: a tiny MTU must not wrap around.
  if (mtu < kMinKcpMtu + fec_overhead + packetizer_overhead) {
    return MakeError(ErrorCode::INVALID_ARGUMENT,
                     "payload MTU of " + std::to_string(payload_mtu) +
                         " bytes is too small for the KCP protocol: at least " +
                         std::to_string(kMinKcpMtu + fec_overhead + packetizer_overhead) +
                         " bytes are needed");
  }
  // The packetizer's limit counts its own flag byte, so only the erasure coding overhead comes off
  // before it is built. For example, a payload MTU of 1200 and a coding overhead of 10 give a
  // datagram limit of 1190 and, with compression, a KCP MTU of 1189.
  mtu -= fec_overhead;

  p->packetizer_ = qsl::make_unique<KcpPacketizer>(
      p->receive_level_, p->send_level_, interface.metrics(), mtu, p->max_message_size_,
      KcpPacketizer::Output([self](KcpPacketizer::Buffer datagram) { self->SendDatagram(std::move(datagram)); }));
  mtu -= p->packetizer_->GetOverhead();
  p->kcp_mtu_ = mtu;

  auto kcp = Kcp::Create(
      version, own, interface.metrics(), mtu, *p->packetizer_,
      Kcp::MessageCallback([self](Kcp::Buffer message, std::uint64_t stream_index) {
        self->DeliverMessage(std::move(message), stream_index);
      }),
      Kcp::StreamIndexCallback([self](std::uint64_t delay_ms) { self->interface().ScheduleUpdate(delay_ms); }),
      interface.logger(), self->clock_ ? Kcp::Clock(self->clock_) : Kcp::Clock());
  if (!kcp.ok()) return kcp.forward_error();
  p->kcp_ = std::move(*kcp);
  // Fragmentation and the stream packer get the engine's own stream count, so that a stream index
  // means the same in every layer.
  const std::uint64_t streams = p->kcp_->NumStreams();

  // Fragments are sized to the largest message the engine takes, so this has to follow the
  // creation of the engine.
  p->fragmentation_ =
      qsl::make_unique<Fragmentation>(p->kcp_->MaxMessageSize(), p->max_message_size_, streams);

  const auto mode = internal_settings.compression_version != connection::InternalSettings::CompressionVersion::V0
                        ? compression::ZstdCompression::Mode::kStream
                        : compression::ZstdCompression::Mode::kFrame;
  p->stream_packer_ = qsl::make_unique<EmbeddedStreamPacker>(
      version != ProtocolSettings_Kcp::Version::V2, mode, receive_compression, send_compression,
      interface.metrics(),
      EmbeddedStreamPacker::Output([self](ByteBuffer payload, std::uint64_t stream_index) {
        self->SendSerializedMessage(std::move(payload), stream_index);
      }),
      streams, p->max_message_size_);
  if (p->clock_) p->stream_packer_->packer().set_clock(p->clock_);

  const FlowControlParameters windows = Windows(settings, server);
  p->flow_control_ = qsl::make_unique<FlowControl>(windows, interface.metrics());
  // Kept for FullBatchBytes, which sizes batches from it.
  p->peer_window_ = p->flow_control_->remote_window();
  p->flush_interval_ms_ = own.update_interval_ms;
  p->last_flush_ms_ = p->Now();
  // The first update is scheduled directly below, so the flag is set to stop ScheduleUpdateSoon
  // from asking for another.
  p->update_soon_ = true;
  interface.ScheduleUpdate(p->flush_interval_ms_);
  return qsl::unique_ptr<connection::ConnectionProtocol>(std::move(p));
}

std::uint64_t KcpProtocol::Now() const {
  if (clock_) return clock_();
  return Kcp::SteadyNowMs();
}

// Only tells the interface to disconnect. The calling method runs on unless it returns by itself.
void KcpProtocol::Fail(const ErrorT<ErrorCode>& error) { interface().Disconnect(error); }

// Returns false when the message is over the size limit, which also ends the connection, or when
// flow control does not take it. A packing error ends the connection too, but does not change the
// result.
bool KcpProtocol::SendMessage(SendMessageT& message) {
  const std::uint64_t size = message.bytes.size();
  if (size > max_message_size_) {
    Fail(MakeError(ErrorCode::PAYLOAD, "trying to send a message of size " + std::to_string(size) +
                                           "B which exceeds the limit of " +
                                           std::to_string(max_message_size_) + "B"));
    return false;
  }
  // Any stream number is accepted and folded onto the existing streams: with 4 streams, number 10
  // goes to stream 2.
  const std::uint64_t s = message.stream % kcp_->NumStreams();
  const bool sent = flow_control_->Send(message.bytes, [&](auto header, auto body) {
    auto r = stream_packer_->packer().SendMessage(header, body, s);
    if (!r.ok()) Fail(r.error());
  });
  if (!sent) return false;
  // With an interval of zero there is no tick to batch for, so each message is flushed at once.
  // Otherwise an early flush happens only when the packer names a stream with a full batch, which
  // need not be s.
  if (flush_interval_ms_ == 0) {
    FlushStream(s);
  } else if (auto full = stream_packer_->packer().RecommendedFlushableStream(FullBatchBytes())) {
    FlushStream(*full);
    // The flush's datagrams leave together, while the next ones are packed.
    interface().HandOnPayloads();
  }
  // Segments now wait for a flush, acknowledgements and resends for updates.
  ScheduleUpdateSoon();
  return true;
}

std::uint64_t KcpProtocol::FullBatchBytes() const {
  // A quarter of the peer's window, but no more than 32 KiB: with a large
  // window a burst would otherwise wait for the flush tick while the peer
  // and the socket could already be working on its first part. 32 KiB is
  // some thirty full datagrams, enough to amortise a flush and a batched
  // send; twice that left the peer idle while the first batch was packed
  // and kept it busy alone with the last (about a tenth slower end to end).
  constexpr std::uint64_t kMaxBatchBytes = 32 * 1024;
  // A peer window of 64 KiB gives batches of 16 KiB; one of 1 MiB would give 256 KiB and is held
  // to 32 KiB.
  return std::min(peer_window_ / 4, kMaxBatchBytes);
}

// Called by the stream packer with a packed batch. The batch may be larger than one engine
// message, so it is cut up first and all its fragments are queued in one call.
void KcpProtocol::SendSerializedMessage(ByteBuffer payload, std::uint64_t stream_index) {
  auto fragments = fragmentation_->Fragment(std::move(payload), stream_index);
  if (!fragments.ok()) {
    Fail(fragments.error());
    return;
  }
  auto r = kcp_->SendMessages(std::move(*fragments));
  if (!r.ok()) Fail(r.error());
}

// Called by the packetizer for each finished datagram. With erasure coding, the interface gets the
// packets that Encode passes to the callback instead of the datagram itself.
void KcpProtocol::SendDatagram(ByteBuffer datagram) {
  if (!erasure_coding_) {
    interface().SendPayload(std::move(datagram), 0, 0);
    return;
  }
  auto r = erasure_coding_->Encode(std::move(datagram), ErasureCoding::Callback([this](ByteBuffer packet) {
                                     interface().SendPayload(std::move(packet), 0, 0);
                                   }));
  if (!r.ok()) Fail(r.error());
}

void KcpProtocol::InputPayload(ByteBuffer payload, std::uint64_t, connection::PayloadType) {
  auto input = [this](ByteBuffer datagram) {
    auto fed = kcp_->InputPayload(std::move(datagram));
    if (fed.ok()) return;
    // A stream that can no longer deliver in order ends the connection;
    // anything else costs only the datagram, which the peer's
    // retransmission covers.
    if (kcp_->Broken()) {
      Fail(fed.error());
      return;
    }
    ++dropped_datagrams_;
    interface().metrics().SetGauge(dropped_datagrams_id, static_cast<unsigned long>(dropped_datagrams_));
  };
  // What arrived is acknowledged at the next flush.
  ScheduleUpdateSoon();
  if (!erasure_coding_) {
    input(std::move(payload));
    return;
  }
  // Datagrams come out of the decoder through the same input function. An error from the decoder
  // itself ends the connection, unlike a datagram the engine rejects.
  auto r = erasure_coding_->Decode(std::move(payload), ErasureCoding::Callback(input));
  if (!r.ok()) Fail(r.error());
}

void KcpProtocol::DeliverMessage(ByteBuffer message, std::uint64_t stream_index) {
  auto whole = fragmentation_->Defragment(std::move(message), stream_index);
  if (!whole.ok()) {
    // The code is replaced by PAYLOAD whatever the fragmentation layer reported, because the cause
    // is data from the peer; the message text is kept.
    Fail(MakeError(ErrorCode::PAYLOAD, whole.error().message));
    return;
  }
  // No value means that the message still lacks fragments, so there is nothing to unpack yet.
  if (!whole->has_value()) return;
  auto unpacked = stream_packer_->InputPayload(std::move(**whole), stream_index);
  if (!unpacked.ok()) {
    Fail(unpacked.error());
    return;
  }
  for (auto m : unpacked->messages) {
    // Each message gets a buffer of its own with free room at the front, sized up front for the
    // bytes appended next.
    ByteBuffer copy(kPayloadFrontRoom, m.size(), qsl::initial_capacity_tag{});
    copy.append(m);
    auto r = flow_control_->InputMessage(std::move(copy));
    if (!r.ok()) Fail(r.error());
  }
}

std::uint64_t KcpProtocol::ReceiveQueueSize() const { return flow_control_->ReceiveQueueSize(); }

std::optional<ByteBuffer> KcpProtocol::Receive() {
  // If taking a message makes flow control produce something to send, it goes out on stream 0 and
  // is flushed immediately instead of waiting for the tick.
  return flow_control_->Receive([this](auto header, auto body) {
    (void)stream_packer_->packer().SendMessage(header, body, 0);
    FlushStream(0);
  });
}

// The order follows the data: the packer hands its batch to the engine, the engine emits buffers
// to the packetizer, and the packetizer sends them. In another order data would stay behind in a
// layer already flushed. last_flush_ms_ is left alone, so the regular flush of all streams keeps
// its time.
void KcpProtocol::FlushStream(std::uint64_t stream_index) {
  auto packed = stream_packer_->packer().Flush(stream_index);
  if (!packed.ok()) Fail(packed.error());
  kcp_->Flush(stream_index);
  auto r = packetizer_->Flush();
  if (!r.ok()) Fail(r.error());
}

void KcpProtocol::Flush() {
  auto packed = stream_packer_->packer().Flush();
  if (!packed.ok()) Fail(packed.error());
  kcp_->Flush();
  auto r = packetizer_->Flush();
  if (!r.ok()) Fail(r.error());
  last_flush_ms_ = Now();
}

void KcpProtocol::Update() {
  const std::uint64_t now = Now();
  // The engine is updated on every call, even when the flush is not due yet.
  kcp_->Update();
  if (now < last_flush_ms_ + flush_interval_ms_) {
    // Waits only for the rest of the interval: with the last flush at 1000, an interval of 20 and
    // now at 1005, the next update comes in 15 ms.
    interface().ScheduleUpdate(last_flush_ms_ + flush_interval_ms_ - now);
    return;
  }
  Flush();
  // Asked after the flush, so data just handed to the engine counts. While the engine is busy,
  // updates keep the flush pace; once it is idle they slow to kIdleUpdateMs, and the cleared flag
  // lets ScheduleUpdateSoon bring the next one forward.
  update_soon_ = !kcp_->Idle();
  interface().ScheduleUpdate(update_soon_ ? flush_interval_ms_ : kIdleUpdateMs);
}

void KcpProtocol::ScheduleUpdateSoon() {
  // A set flag means an update at the flush pace is already pending, so a burst of messages asks
  // for only one.
  if (update_soon_) return;
  update_soon_ = true;
  interface().ScheduleUpdate(flush_interval_ms_);
}

}  // namespace quendalith::shunt::protocol
