#include "shunt/protocols/tcp_protocol.h"

#include <algorithm>
#include <string>

#include "foundations/coarse_steady_clock.h"
#include "foundations/logger.h"
#include "foundations/monotonic_micros.h"

namespace quendalith::shunt::protocol {
namespace {

using connection::ProtocolInterface;

// A batch leaves at a quarter of the peer's window, but no later than at
// these sizes: with a large window a burst would otherwise sit in the
// packer until the delay ran out, while the peer, the socket and the sender
// could all be working. A peer works on a batch only once it has all of
// it, so the last batch of a burst is what it waits for. The worker's
// batches leave at 32 KiB, which keeps that wait short and still amortises
// a payload and a socket write (at 8 KiB the writes cost more than the
// overlap gains). The runtime's leave at 63 KiB: smaller ones make the
// worker's receiving threads run more often for the same bytes, and at
// 64 KiB a batch with its headers (and TLS's) no longer fits one segment
// of loopback's 64 KiB MTU, which makes each of the test runtime's sends
// about a quarter dearer.
constexpr std::uint64_t kClientMaxBatchBytes = 32 * 1024;
constexpr std::uint64_t kServerMaxBatchBytes = 63 * 1024;
// After a pause (an explicit flush, or the delay's) a burst's first batch
// leaves at 8 KiB and each next one at twice the last, up to the limit
// above: the peer's threads, which take tens of microseconds to wake, get
// to work on the burst while its rest is still being packed, and a steady
// stream soon sends full batches again.
constexpr std::uint64_t kFirstBatchBytes = 8 * 1024;

constexpr std::uint32_t kDefaultWindow = 262144;
// The TCP layer's socket count is 8 bits wide.
constexpr std::uint64_t kMaxSockets = 255;

FlowControlParameters Windows(const ProtocolSettings& settings, bool server) {
  FlowControlParameters p{kDefaultWindow, kDefaultWindow};
  if (settings.flow_control.has_value()) {
    const auto& fc = *settings.flow_control;
    p.local_window_bytes = server ? fc.server_receive_window_size_bytes : fc.client_receive_window_size_bytes;
    p.remote_window_bytes = server ? fc.client_receive_window_size_bytes : fc.server_receive_window_size_bytes;
  }
  return p;
}

ProtocolSettings_Tcp::Endpoint Endpoint(const ProtocolSettings& settings, bool server) {
  if (!settings.tcp_settings.has_value()) return {};
  return server ? settings.tcp_settings->server : settings.tcp_settings->client;
}

}  // namespace

connection::ProtocolResult TcpProtocol::Create(ProtocolInterface& interface,
                                               const ProtocolSettings& settings,
                                               const connection::InternalSettings& internal_settings) {
  return qsl::unique_ptr<connection::ConnectionProtocol>(
      qsl::make_unique<TcpProtocol>(interface, settings, internal_settings));
}

TcpProtocol::TcpProtocol(ProtocolInterface& interface, const ProtocolSettings& settings,
                         const connection::InternalSettings& internal_settings)
    : ConnectionProtocol(interface),
      multiplex_level_(std::max<std::uint64_t>(1, Endpoint(settings, interface.is_server()).multiplex_level)),
      flow_control_(Windows(settings, interface.is_server()), interface.metrics()),
      remote_window_(Windows(settings, interface.is_server()).remote_window_bytes),
      flush_delay_ms_(Endpoint(settings, interface.is_server()).flush_delay_ms),
      max_batch_bytes_(interface.is_server() ? kServerMaxBatchBytes : kClientMaxBatchBytes),
      max_message_size_(internal_settings.max_message_size_bytes),
      batch_limit_(FirstBatchBytes()) {
  const bool server = interface.is_server();
  const logging::Categories category(logging::Category::kProtocolTrace);
  if (interface.logger().IsEnabled(category, logging::Level::kDebug)) {
    const std::string line = "{\"tcp_flush_delay_millis\":" + std::to_string(flush_delay_ms_) +
                             ",\"tcp_new_multiplex_level\":" + std::to_string(multiplex_level_) + "}";
    interface.logger().Log(category, logging::Level::kDebug, line.c_str());
  }
  const auto& outgoing = server ? settings.compression_downstream : settings.compression_upstream;
  const auto& incoming = server ? settings.compression_upstream : settings.compression_downstream;
  const auto mode = internal_settings.compression_version != connection::InternalSettings::CompressionVersion::V0
                        ? compression::ZstdCompression::Mode::kStream
                        : compression::ZstdCompression::Mode::kFrame;
  packer_.emplace(false, mode, incoming, outgoing, interface.metrics(),
                  StreamPacker::Output([this](ByteBuffer payload, std::uint64_t stream,
                                              StreamPacker::PayloadType type) {
                    this->interface().SendPayload(std::move(payload),
                                                  static_cast<connection::PayloadType>(type), stream);
                  }),
                  multiplex_level_, max_message_size_);
  // The packer stamps buffered data with the flush timer's clock.
  packer_->set_clock([] { return static_cast<std::uint64_t>(MonotonicMicros()); });
  // Received payloads' blocks go back to the connection for its next
  // copies, at most a window of them: what its queue may hold at once.
  interface.received_blocks().SetLimit(flow_control_.local_window());
  flow_control_.set_received_blocks(&interface.received_blocks());
}

// The packer goes first: buffered messages are discarded, never flushed.
TcpProtocol::~TcpProtocol() { packer_.reset(); }

void TcpProtocol::set_clock(qsl::function<std::uint64_t()> clock) {
  clock_ = clock;
  packer_->set_clock([clock = std::move(clock)] { return clock() * 1000; });
}

std::uint64_t TcpProtocol::NowMicros() const {
  if (clock_) return clock_() * 1000;
  return static_cast<std::uint64_t>(MonotonicMicros());
}

void TcpProtocol::Fail(const ErrorT<ErrorCode>& error) { interface().Disconnect(error); }

std::uint64_t TcpProtocol::FirstBatchBytes() const {
  return std::min(kFirstBatchBytes, max_batch_bytes_);
}

std::uint64_t TcpProtocol::FullBatchBytes() const {
  return std::min(remote_window_ / 4, batch_limit_);
}

void TcpProtocol::FlushStream(std::uint64_t s) {
  auto r = packer_->Flush(s);
  if (!r.ok()) Fail(r.error());
}

bool TcpProtocol::SendMessage(SendMessageT& message) {
  const std::uint64_t size = message.bytes.size();
  if (size > max_message_size_) {
    Fail(MakeError(ErrorCode::PAYLOAD, "trying to send a message of size " + std::to_string(size) +
                                           "B which exceeds the limit of " +
                                           std::to_string(max_message_size_) + "B"));
    return false;
  }
  const std::uint64_t s =
      message.stream < multiplex_level_ ? message.stream : message.stream % multiplex_level_;
  const bool sent = flow_control_.Send(message.bytes, [&](auto header, auto body) {
    auto r = packer_->SendMessage(header, body, s);
    if (!r.ok()) Fail(r.error());
  });
  if (!sent) return false;
  if (flush_delay_ms_ == 0) {
    FlushStream(s);
    return true;
  }
  if (auto full = packer_->RecommendedFlushableStream(FullBatchBytes())) {
    FlushStream(*full);
    batch_limit_ = std::min(batch_limit_ * 2, max_batch_bytes_);
  }
  if (!update_scheduled_ && packer_->GlobalMetadata().oldest_ms.has_value()) {
    update_scheduled_ = true;
    interface().ScheduleUpdate(flush_delay_ms_);
  }
  return true;
}

void TcpProtocol::Update() {
  // The packer's time stamps are in microseconds of the same clock.
  const std::uint64_t now = NowMicros();
  const std::uint64_t delay = flush_delay_ms_ * 1000;
  const auto streams = packer_->StreamMetadata();
  for (std::uint64_t s = 0; s < streams.size(); ++s) {
    const auto& m = streams[s];
    if (m.oldest_ms.has_value() && now > *m.oldest_ms + delay) {
      FlushStream(s);
      batch_limit_ = FirstBatchBytes();
    }
  }
  const auto oldest = packer_->GlobalMetadata().oldest_ms;
  if (oldest.has_value()) {
    update_scheduled_ = true;
    const std::uint64_t due = *oldest + delay;
    interface().ScheduleUpdateMicros(due > now ? due - now : 0);
  } else {
    update_scheduled_ = false;
  }
}

void TcpProtocol::Flush() {
  batch_limit_ = FirstBatchBytes();
  auto r = packer_->Flush();
  if (!r.ok()) Fail(r.error());
}

bool TcpProtocol::CheckPayloadArrival(std::uint64_t stream, connection::PayloadType type) {
  if (type > 3) {
    Fail(MakeError(ErrorCode::PAYLOAD, "unknown payload type " + std::to_string(type)));
    return false;
  }
  // `stream` is the index of the socket the payload arrived on, in this
  // end's numbering; the peer numbers the sockets in its own order (the
  // handshake allows it), so a payload of one of its `multiplex_level_`
  // streams may arrive on any of the connection's sockets. Each socket
  // carries one peer stream in order, so each gets its own decompressor.
  if (stream >= kMaxSockets) {
    Fail(MakeError(ErrorCode::PAYLOAD, "payload arrived on socket " + std::to_string(stream) +
                                           " but a connection has at most " +
                                           std::to_string(kMaxSockets) + " sockets"));
    return false;
  }
  packer_->EnsureStream(stream);
  return true;
}

void TcpProtocol::InputPayload(ByteBuffer payload, std::uint64_t stream,
                               connection::PayloadType type) {
  if (!CheckPayloadArrival(stream, type)) return;
  InputMessages(packer_->InputPayload(std::move(payload), stream,
                                      static_cast<StreamPacker::PayloadType>(type)));
}

void TcpProtocol::InputPayloadView(std::span<const std::uint8_t> payload, std::uint64_t stream,
                                   connection::PayloadType type) {
  if (!CheckPayloadArrival(stream, type)) return;
  InputMessages(packer_->InputPayloadView(payload, stream,
                                          static_cast<StreamPacker::PayloadType>(type)));
}

void TcpProtocol::InputMessages(Result<StreamPacker::OutputPayload, ErrorCode> unpacked) {
  if (!unpacked.ok()) {
    Fail(unpacked.error());
    return;
  }
  // The messages stay in one block with the payload they came in (the
  // decompressed one is taken over, a received view is copied once), not
  // in a block each: this thread, which holds the connection's lock
  // meanwhile, then makes one allocation and one copy per payload. Each is
  // copied into its own block when the receiving side takes it. The window
  // gauges are set once for the payload.
  auto r = flow_control_.InputMessagesInChunk(unpacked->messages, std::move(unpacked->buffer),
                                              /*update_gauges=*/false);
  flow_control_.UpdateGaugeMetrics();
  if (!r.ok()) Fail(r.error());
}

std::uint64_t TcpProtocol::ReceiveQueueSize() const { return flow_control_.ReceiveQueueSize(); }

void TcpProtocol::SendCredit(std::span<const std::uint8_t> header,
                             std::span<const std::uint8_t> body) {
  (void)packer_->SendMessage(header, body, 0);
  FlushStream(0);
}

std::optional<ByteBuffer> TcpProtocol::Receive() {
  return flow_control_.Receive([this](auto header, auto body) { SendCredit(header, body); });
}

std::size_t TcpProtocol::ReceiveViews(qsl::vector<std::span<const std::uint8_t>>& out,
                                      std::size_t max) {
  return flow_control_.ReceiveViews(out, max,
                                    [this](auto header, auto body) { SendCredit(header, body); });
}

}  // namespace quendalith::shunt::protocol
