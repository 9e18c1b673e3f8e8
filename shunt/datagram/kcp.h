// The modular stack's KCP layer for one connection: a fixed set of KCP
// conversations ("streams"), stream i with conversation id i, stream 0 the
// "(control)" stream. The streams share one RTO estimator, one
// retransmission back-off that sets every stream's send window, one
// transmit-count histogram and one set of metrics. Outgoing segments leave
// through the KCP packetizer; received datagrams come back through it, are
// routed by conversation id, and every complete message goes to the
// message callback with its stream index.
//
// RTO estimator (ms, doubles): first sample r: srtt = r, rttvar = r / 2;
// later: rttvar = 3/4 rttvar + 1/4 |r - srtt|, srtt = 7/8 srtt + 1/8 r.
// RTO = min(60000, max(min RTO, srtt + max(4 rttvar, flush interval))).
// Back-off: every retransmission adds one to a shared counter c, every
// acknowledgement takes one off; Update sets each send window to
// max((2^30 - 1) >> c, 1), c capped at 31.
//
// Each stream buffers at most max(256, 16384 / streams) received segments
// out of order (and as many in order), whatever window the peer is granted.
//
// Errors are ErrorCode results; the object stays usable after each, but a
// broken stream (Broken()) fails every later input of its own. All
// calls, and the callbacks they make, happen on one thread at a time (the
// connection protocol's owner serialises them). Time comes from the coarse
// monotonic clock unless a clock is given (tests).
#ifndef QUENDALITH_SHUNT_DATAGRAM_KCP_H_
#define QUENDALITH_SHUNT_DATAGRAM_KCP_H_

#include <cstdint>

#include "foundations/function.h"
#include "foundations/logger.h"
#include "foundations/network_error_code.h"
#include "foundations/qsl_containers.h"
#include "foundations/qsl_memory.h"
#include "foundations/result.h"
#include "foundations/small_devector.h"
#include "shunt/datagram/fragmentation.h"
#include "shunt/datagram/ikcp.h"
#include "shunt/datagram/kcp_packetizer.h"
#include "shunt/negotiation/protocol_settings.h"

namespace quendalith {
class InternalMetrics;
}

namespace quendalith::shunt::protocol {

class Kcp;

namespace detail {

// One conversation: its control block, released with the stream.
class KcpStream {
 public:
  using Buffer = qsl::small_devector<std::uint8_t>;
  using MessageCallback = qsl::function<void(Buffer, std::uint64_t)>;

  [[nodiscard]] static Result<qsl::unique_ptr<KcpStream>, ErrorCode> Create(
      std::uint32_t conversation, Kcp& owner, const MessageCallback& callback,
      const KcpParameters& parameters, std::int32_t initial_rto, std::uint32_t now_ms);
  ~KcpStream();
  KcpStream(const KcpStream&) = delete;
  KcpStream& operator=(const KcpStream&) = delete;

  // "KCP stream <id>", and " (control)" for stream 0.
  qsl::string ToString() const;
  IKCPCB* control_block() const { return kcp_; }
  std::uint32_t conversation() const { return conversation_; }

  // Feeds one segment buffer, then hands out every complete message. Once
  // the stream is broken (below) every call fails with the stream's name,
  // " input error: " and IKCP_FRAGMENTS_BROKEN_TEXT.
  [[nodiscard]] KcpStatus Input(std::span<const std::uint8_t> segment, std::uint32_t now_ms);
  // A received message's fragment numbers did not count down by one: what
  // follows can never be delivered in order.
  bool broken() const { return kcp_->fragments_broken != 0; }
  [[nodiscard]] KcpStatus Send(std::span<const std::uint8_t> message);
  void Flush(std::uint32_t now_ms);

  KcpStream(std::uint32_t conversation, KcpPacketizer& packetizer, MessageCallback callback,
            IKCPCB* kcp);

 private:
  static int OutputThunk(const char* buf, int len, IKCPCB* kcp, void* user);

  std::uint32_t conversation_;
  KcpPacketizer* packetizer_;
  MessageCallback message_callback_;
  IKCPCB* kcp_;
};

std::int32_t RetransmissionTimeoutThunk(void* rto_function, std::int32_t rtt_ms);
void PacketThunk(void* packet_function, std::uint32_t acked);

}  // namespace detail

class Kcp {
 public:
  using Buffer = qsl::small_devector<std::uint8_t>;
  using MessageCallback = qsl::function<void(Buffer, std::uint64_t)>;
  using StreamIndexCallback = qsl::function<void(std::uint64_t)>;
  using Clock = qsl::function<std::uint64_t()>;

  // Streams allowed at most; a peer cannot make us build more.
  static constexpr std::uint32_t kMaxMultiplexLevel = 1024;
  // Received segments one connection may buffer, spread over its streams.
  static constexpr std::uint32_t kBufferedSegmentsPerConnection = 16384;
  static constexpr std::uint64_t kReportPeriodMs = 5000;
  static constexpr double kMaxRtoMs = 60000;

  // metrics and packetizer are borrowed and must outlive the object. The
  // stream-index callback is kept, never called here. `clock` (ms) defaults
  // to SteadyNowMs.
  [[nodiscard]] static Result<qsl::unique_ptr<Kcp>, ErrorCode> Create(
      ProtocolSettings_Kcp::Version version, const KcpParameters& parameters,
      InternalMetrics& metrics, std::uint64_t kcp_mtu, KcpPacketizer& packetizer,
      MessageCallback message_callback, StreamIndexCallback stream_index_callback,
      const logging::Logger& logger, Clock clock = {});
  ~Kcp();
  Kcp(const Kcp&) = delete;
  Kcp& operator=(const Kcp&) = delete;

  // Splits one received datagram, feeds each segment to its stream and
  // delivers completed messages; the first failure ends the call.
  [[nodiscard]] KcpStatus InputPayload(Buffer datagram);
  // Some stream is broken (KcpStream::broken): its failures are not a bad
  // datagram but the end of the connection.
  bool Broken() const;
  // Queues each fragment as one KCP message on the message's stream.
  [[nodiscard]] KcpStatus SendMessages(FragmentedSerializedMessage message);
  // Applies the back-off to every send window; reports metrics when due.
  void Update();
  void Flush();
  void Flush(std::uint64_t stream_index);

  // The default clock: the steady clock in whole milliseconds. Not the
  // coarse clock, which advances in kernel ticks (often 4 ms): RTT samples
  // of 0 or 4 ms would inflate the variation and so the RTO, and every
  // resend would wait for the next tick.
  static std::uint64_t SteadyNowMs();

  // 127 * (KCP MTU - 24): the largest message one stream accepts.
  std::uint64_t MaxMessageSize() const;
  // Nothing queued, unacknowledged, to acknowledge or to probe on any
  // stream: no flush has anything to do until something is sent or received.
  bool Idle() const;
  std::uint64_t NumStreams() const { return streams_.size(); }

  // Introspection for tests and diagnostics.
  double rto_estimate() const { return estimate_; }
  double smoothed_rtt() const { return srtt_; }
  double rtt_variation() const { return rttvar_; }
  double min_rto() const { return min_rto_; }
  std::uint32_t retransmission_counter() const { return retransmissions_; }
  const IKCPCB* control_block(std::uint64_t stream_index) const;

  // Public for qsl::make_unique; use Create.
  Kcp(InternalMetrics& metrics, std::uint64_t kcp_mtu, KcpPacketizer& packetizer,
      StreamIndexCallback stream_index_callback, const KcpParameters& parameters, Clock clock);

 private:
  friend class detail::KcpStream;

  std::int32_t OnRttSample(std::int32_t rtt_ms);
  void OnPacket(bool acked);
  void ReportMetrics(std::uint64_t window);
  std::uint64_t Now() const;

  InternalMetrics* metrics_;
  std::uint64_t kcp_mtu_;
  KcpPacketizer* packetizer_;
  StreamIndexCallback stream_index_callback_;
  std::uint32_t histogram_[4] = {0, 0, 0, 0};
  double min_rto_;
  double max_rto_ = kMaxRtoMs;
  double granularity_;
  double estimate_ = 200;
  double srtt_ = 0;
  bool has_srtt_ = false;
  double rttvar_ = 0;
  bool has_rttvar_ = false;
  qsl::function<std::int32_t(std::int32_t)> rto_function_;
  qsl::function<void(bool)> packet_function_;
  std::uint64_t next_report_ms_ = 0;
  std::uint32_t retransmissions_ = 0;
  Clock clock_;
  qsl::vector<qsl::unique_ptr<detail::KcpStream>> streams_;
};

}  // namespace quendalith::shunt::protocol

#endif  // QUENDALITH_SHUNT_DATAGRAM_KCP_H_
