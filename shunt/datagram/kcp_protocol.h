// The connection protocol of "ModularKcp" connections: reliable, ordered
// message streams over one UDP session. Six layers, outermost last:
//   flow control -> stream packer (PayloadType byte in front at version 2)
//   -> fragmentation -> KCP streams -> KCP packetizer -> erasure coding
// and every datagram leaves through SendPayload on stream 0, type 0.
//
// Versions: 0 and 1 send every message as its own payload over
// (multiplex level + 1) KCP streams, version 1 packing (and, when that
// direction compresses, zstd-compressing) segments per datagram; version 2
// batches and compresses per stream in the stream packer over (multiplex
// level) KCP streams with one segment buffer per datagram.
//
// Data waits for the flush interval (the own endpoint's update interval),
// or leaves at once when a stream holds a quarter of the peer's window
// (at most 32 KiB) or the interval is 0. Updates run every flush interval while anything is
// in flight or to acknowledge, and every kIdleUpdateMs otherwise. Errors after creation disconnect the connection, except
// a malformed datagram, which is dropped and counted (`dropped_datagrams()`
// and the connection's metric "kcp_dropped_datagrams"), so forged or
// corrupted datagrams never take the connection down. A KCP stream whose
// received fragment numbers stop counting down can never deliver again
// (what broke it was acknowledged): that disconnects, TRANSPORT, with the
// stream's name and the fault.
//
// No threads or locks: the connection core calls every operation under its
// protocol lock.
#ifndef QUENDALITH_SHUNT_DATAGRAM_KCP_PROTOCOL_H_
#define QUENDALITH_SHUNT_DATAGRAM_KCP_PROTOCOL_H_

#include <cstdint>
#include <optional>

#include "foundations/function.h"
#include "foundations/passkey.h"
#include "shunt/datagram/erasure_coding.h"
#include "shunt/datagram/fragmentation.h"
#include "shunt/datagram/kcp.h"
#include "shunt/datagram/kcp_packetizer.h"
#include "shunt/negotiation/protocol_settings.h"
#include "shunt/protocols/flow_control.h"
#include "shunt/protocols/stream_packer.h"
#include "shunt/runtime/connection_protocol.h"

namespace quendalith::shunt::protocol {

class KcpProtocol final : public connection::ConnectionProtocol {
 public:
  using Clock = qsl::function<std::uint64_t()>;

  // Window of each direction when no flow-control group was negotiated.
  static constexpr std::uint32_t kDefaultWindowBytes = 262144;
  // The smallest KCP MTU the engine accepts; a payload MTU that leaves less
  // after the erasure-coding and packetizer overheads is refused.
  static constexpr std::uint64_t kMinKcpMtu = 50;
  // Update's period while nothing is in flight: sending and receiving
  // bring the next update forward to the flush interval, so an idle
  // connection costs its shard no wake-ups at that rate.
  static constexpr std::uint64_t kIdleUpdateMs = 1000;

  // Builds every layer from the negotiated settings (the KCP group must be
  // present). The first error of a layer is returned unchanged. `clock`
  // (ms) defaults to Kcp::SteadyNowMs; tests replace it.
  [[nodiscard]] static connection::ProtocolResult Create(
      connection::ProtocolInterface& interface, const ProtocolSettings& settings,
      const connection::InternalSettings& internal_settings, Clock clock = {});

  KcpProtocol(passkey<KcpProtocol>, connection::ProtocolInterface& interface, Clock clock);
  ~KcpProtocol() override;

  void InputPayload(ByteBuffer payload, std::uint64_t stream,
                    connection::PayloadType type) override;
  bool SendMessage(SendMessageT& message) override;
  void Flush() override;
  void Update() override;
  std::uint64_t ReceiveQueueSize() const override;
  std::optional<ByteBuffer> Receive() override;

  // Introspection for tests and diagnostics.
  std::uint64_t num_streams() const { return kcp_->NumStreams(); }
  std::uint64_t kcp_mtu() const { return kcp_mtu_; }
  std::uint64_t flush_interval_ms() const { return flush_interval_ms_; }
  std::uint64_t peer_window() const { return peer_window_; }
  bool has_erasure_coding() const { return erasure_coding_.has_value(); }
  KcpPacketizer::Level send_level() const { return send_level_; }
  KcpPacketizer::Level receive_level() const { return receive_level_; }
  // Datagrams dropped as malformed (KCP input refused).
  std::uint64_t dropped_datagrams() const { return dropped_datagrams_; }
  const Kcp& kcp() const { return *kcp_; }

 private:
  // Bytes a stream may hold before it is flushed without waiting for the tick.
  std::uint64_t FullBatchBytes() const;
  void FlushStream(std::uint64_t stream_index);
  void SendSerializedMessage(ByteBuffer payload, std::uint64_t stream_index);
  void SendDatagram(ByteBuffer datagram);
  void DeliverMessage(ByteBuffer message, std::uint64_t stream_index);
  // Asks for an update within the flush interval unless one is due.
  void ScheduleUpdateSoon();
  void Fail(const ErrorT<ErrorCode>& error);
  std::uint64_t Now() const;

  qsl::unique_ptr<FlowControl> flow_control_;
  qsl::unique_ptr<EmbeddedStreamPacker> stream_packer_;
  qsl::unique_ptr<Fragmentation> fragmentation_;
  qsl::unique_ptr<Kcp> kcp_;
  qsl::unique_ptr<KcpPacketizer> packetizer_;
  std::optional<ErasureCoding> erasure_coding_;
  std::uint64_t flush_interval_ms_ = 0;
  std::uint64_t last_flush_ms_ = 0;
  // An update within the flush interval is already asked for: senders and
  // receivers need not ask again (and read the clock) per message.
  bool update_soon_ = false;
  std::uint64_t peer_window_ = kDefaultWindowBytes;
  std::uint64_t max_message_size_ = 0;
  std::uint64_t kcp_mtu_ = 0;
  std::uint64_t dropped_datagrams_ = 0;
  KcpPacketizer::Level send_level_ = KcpPacketizer::Level::kNone;
  KcpPacketizer::Level receive_level_ = KcpPacketizer::Level::kNone;
  Clock clock_;
};

}  // namespace quendalith::shunt::protocol

#endif  // QUENDALITH_SHUNT_DATAGRAM_KCP_PROTOCOL_H_
