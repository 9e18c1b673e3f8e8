/*
 * Runs the KCP conversations of one connection over a shared packetizer, round-trip estimate and
 * back-off counter. Kcp::Create builds the owner first, because each stream's control block is
 * given pointers to the owner's histogram and callbacks. SendMessages queues data; Flush makes
 * ikcp emit segments, which OutputThunk copies to the packetizer. InputPayload splits a datagram
 * and routes each segment by conversation id, and KcpStream::Input delivers the finished messages.
 * The counter reaches the send windows only when Update runs, so Update has to be called regularly
 * alongside Flush.
 */
#include "shunt/datagram/kcp.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

#include "foundations/internal_metrics.h"
#include "foundations/isprintf.h"
#include "foundations/metric_registry.h"
#include "shunt/datagram/ikcp_init.h"

namespace quendalith::shunt::protocol {
namespace {

using quendalith::detail::MetricRegistrar;
using quendalith::detail::TagOf;

// Each id is handed by address to a registrar below and read by value in ReportMetrics.
std::uint64_t resends_id = 0;
std::uint64_t srtt_id = 0;
std::uint64_t rttvar_id = 0;
std::uint64_t window_id = 0;
// ReportMetrics records the values 0 to 3 against these bounds, so 3 falls above the last one.
const unsigned long kResendBounds[] = {0, 1, 2};
[[maybe_unused]] const MetricRegistrar kResends =
    MetricRegistrar::Histogram(&resends_id, "kcp_resends_by_packet", kResendBounds, TagOf<Kcp>());
[[maybe_unused]] const MetricRegistrar kSrtt =
    MetricRegistrar::GaugeDouble(&srtt_id, "kcp_smoothed_round_trip_time_seconds", TagOf<Kcp>());
[[maybe_unused]] const MetricRegistrar kRttvar =
    MetricRegistrar::GaugeDouble(&rttvar_id, "kcp_round_trip_time_variation_seconds", TagOf<Kcp>());
[[maybe_unused]] const MetricRegistrar kWindow = MetricRegistrar::GaugeUnsigned(
    &window_id, "kcp_congestion_control_window_size", TagOf<Kcp>());

// Fits in a positive int, which ikcp_wndsize takes. Shifted right by 29 it leaves 1, by 30 it
// leaves 0.
constexpr std::uint32_t kWindowMax = (1u << 30) - 1;
// Kept as 64 bits so that sizes are compared before they are narrowed to int.
constexpr std::uint64_t kIntMax = std::numeric_limits<std::int32_t>::max();

const char* Bool(bool v) { return v ? "true" : "false"; }

}  // namespace

namespace detail {

// The pointer must be the address of a function object of exactly this type. It points into the
// owning Kcp, so that object must stay in place while its streams live.
std::int32_t RetransmissionTimeoutThunk(void* rto_function, std::int32_t rtt_ms) {
  return (*static_cast<qsl::function<std::int32_t(std::int32_t)>*>(rto_function))(rtt_ms);
}

void PacketThunk(void* packet_function, std::uint32_t acked) {
  (*static_cast<qsl::function<void(bool)>*>(packet_function))(acked != 0);
}

// Takes ownership of kcp: the destructor releases it.
KcpStream::KcpStream(std::uint32_t conversation, KcpPacketizer& packetizer,
                     MessageCallback callback, IKCPCB* kcp)
    : conversation_(conversation),
      packetizer_(&packetizer),
      message_callback_(std::move(callback)),
      kcp_(kcp) {}

KcpStream::~KcpStream() { ikcp_release(kcp_); }

Result<qsl::unique_ptr<KcpStream>, ErrorCode> KcpStream::Create(
    std::uint32_t conversation, Kcp& owner, const MessageCallback& callback,
    const KcpParameters& parameters, std::int32_t initial_rto, std::uint32_t now_ms) {
  // Every stream gets the same histogram and function objects of the owner, which is how one
  // stream's samples and losses affect the others.
  IKCPCB* kcp = ikcp_create(conversation, nullptr, 4, owner.histogram_, &RetransmissionTimeoutThunk,
                            &owner.rto_function_, &PacketThunk, &owner.packet_function_);
  if (kcp == nullptr) return MakeError(ErrorCode::TRANSPORT, "KCP initialization failed: creation");
  // Owned from here on, so every failure below releases it.
  auto stream = qsl::make_unique<KcpStream>(conversation, *owner.packetizer_, callback, kcp);
  kcp->rx_rto = initial_rto;
  ikcp_setoutput(kcp, &OutputThunk);
  // Clamped first, since a larger 64-bit MTU could turn negative or small in the cast to int.
  if (ikcp_setmtu(kcp, static_cast<int>(std::min<std::uint64_t>(owner.kcp_mtu_, kIntMax))) < 0) {
    return MakeError(ErrorCode::TRANSPORT, "KCP initialization failed: setting MTU");
  }
  // The -1 leaves the interval alone, as it is written directly below. The final 1 turns off KCP's
  // own congestion window, so the send window set by Kcp::Update is what throttles sending.
  ikcp_nodelay(kcp, parameters.fast_retransmission ? 1 : 0, -1,
               parameters.early_retransmission ? 2 : 0, 1);
  kcp->interval = static_cast<std::uint32_t>(std::min<std::uint64_t>(parameters.update_interval_ms, kIntMax));
  // Both windows start fully open. Kcp::Create bounds the receive buffering separately through
  // rcv_cap, and Update narrows the send window later.
  ikcp_wndsize(kcp, kWindowMax, kWindowMax);
  // KCP's flush does nothing until ikcp_update has run once, so Flush depends on this call.
  // Nothing is queued yet, so no output needs the user pointer before the next line sets it.
  ikcp_update(kcp, now_ms);
  kcp->user = stream.get();
  return stream;
}

qsl::string KcpStream::ToString() const {
  qsl::string out = qsl::isprintf("KCP stream %u", conversation_);
  if (conversation_ == 0) out += " (control)";
  return out;
}

// The bytes are copied because buf belongs to ikcp, which reuses it. The front room lets the
// packetizer prepend its marker byte without moving the data.
int KcpStream::OutputThunk(const char* buf, int len, IKCPCB*, void* user) {
  auto* stream = static_cast<KcpStream*>(user);
  Buffer copy(kPacketFrontRoom, static_cast<std::size_t>(len), qsl::initial_capacity_tag{});
  copy.append(reinterpret_cast<const std::uint8_t*>(buf), static_cast<std::size_t>(len));
  stream->packetizer_->SendKcpPacket(std::move(copy));
  return 0;
}

KcpStatus KcpStream::Input(std::span<const std::uint8_t> segment, std::uint32_t now_ms) {
  // Set before ikcp_input, which measures round trips against current.
  kcp_->current = now_ms;
  // Segments before a refused one stay taken and acknowledged: their
  // messages are handed out before the error is.
  const bool refused = ikcp_input(kcp_, reinterpret_cast<const char*>(segment.data()),
                                  static_cast<long>(segment.size())) < 0;
  // A negative size means no complete message is waiting. Zero is a valid size, so an empty
  // message is delivered too.
  for (int size = ikcp_peeksize(kcp_); size >= 0; size = ikcp_peeksize(kcp_)) {
    Buffer message(0, static_cast<std::size_t>(size), qsl::initial_capacity_tag{});
    std::uint8_t* place = message.extend_back(static_cast<std::size_t>(size));
    const int got = ikcp_recv(kcp_, reinterpret_cast<char*>(place), size);
    if (got < 0) return MakeError(ErrorCode::TRANSPORT, ToString() + " receive error");
    if (got != size) return MakeError(ErrorCode::TRANSPORT, ToString() + " receive size mismatch");
    message_callback_(std::move(message), conversation_);
  }
  // A broken fragment run was acknowledged already, so the peer never sends
  // it again: nothing after it can be delivered, and only ending the
  // connection tells anyone. It may show in ikcp_input or, once the
  // queue has room again, in ikcp_recv.
  if (broken()) {
    return MakeError(ErrorCode::TRANSPORT,
                     ToString() + " input error: " + IKCP_FRAGMENTS_BROKEN_TEXT);
  }
  // Tested after broken(), so a refusal that comes with a broken fragment run reports that text
  // instead.
  if (refused) return MakeError(ErrorCode::TRANSPORT, ToString() + " input error");
  return {};
}

KcpStatus KcpStream::Send(std::span<const std::uint8_t> message) {
  // The size is checked before the cast: a message of 2^32 + 5 bytes would otherwise be queued as
  // 5 bytes.
  if (message.size() > kIntMax ||
      ikcp_send(kcp_, reinterpret_cast<const char*>(message.data()),
                static_cast<int>(message.size())) < 0) {
    return MakeError(ErrorCode::TRANSPORT, ToString() + " send error");
  }
  return {};
}

void KcpStream::Flush(std::uint32_t now_ms) {
  // ikcp_flush stamps segments and judges timeouts by current, so a stale value would delay
  // resends and distort samples.
  kcp_->current = now_ms;
  ikcp_flush(kcp_);
}

}  // namespace detail

// A minimum RTO of zero selects 30 ms with fast retransmission and 100 ms without. Both callbacks
// capture this, so the object must not move after construction.
Kcp::Kcp(InternalMetrics& metrics, std::uint64_t kcp_mtu, KcpPacketizer& packetizer,
         StreamIndexCallback stream_index_callback, const KcpParameters& parameters, Clock clock)
    : metrics_(&metrics),
      kcp_mtu_(kcp_mtu),
      packetizer_(&packetizer),
      stream_index_callback_(std::move(stream_index_callback)),
      min_rto_(parameters.min_rto_ms != 0
                   ? static_cast<double>(parameters.min_rto_ms)
                   : (parameters.fast_retransmission ? 30.0 : 100.0)),
      granularity_(static_cast<double>(parameters.update_interval_ms)),
      rto_function_([this](std::int32_t rtt) { return OnRttSample(rtt); }),
      packet_function_([this](bool acked) { OnPacket(acked); }),
      clock_(std::move(clock)) {
  // The estimate starts at 200 ms, which would undercut a higher minimum. A minimum of 500 starts
  // it at 500, and 90000 is cut to 60000.
  if (parameters.min_rto_ms > 200) {
    estimate_ = std::min(static_cast<double>(parameters.min_rto_ms), kMaxRtoMs);
  }
  // The comparison in Update is strict, so the first report waits for the clock to pass this
  // moment.
  next_report_ms_ = Now();
}

Kcp::~Kcp() = default;

std::uint64_t Kcp::SteadyNowMs() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

std::uint64_t Kcp::Now() const {
  if (clock_) return clock_();
  return SteadyNowMs();
}

Result<qsl::unique_ptr<Kcp>, ErrorCode> Kcp::Create(
    ProtocolSettings_Kcp::Version version, const KcpParameters& parameters,
    InternalMetrics& metrics, std::uint64_t kcp_mtu, KcpPacketizer& packetizer,
    MessageCallback message_callback, StreamIndexCallback stream_index_callback,
    const logging::Logger& logger, Clock clock) {
  // The bound also keeps level + 1 below from wrapping to zero, which would then be a divisor.
  const std::uint32_t level = parameters.multiplex_level;
  // The level comes from the peer's settings: bound it before building streams.
  if (level == 0 || level == 0xffffffffu || level > kMaxMultiplexLevel) {
    return MakeError(ErrorCode::INVALID_ARGUMENT, "invalid KCP multiplex level");
  }
  const logging::Categories trace(logging::Category::kProtocolTrace);
  if (logger.IsEnabled(trace, logging::Level::kDebug)) {
    logger.Log(trace, logging::Level::kDebug,
               qsl::isprintf("{\"kcp_disable_congestion_control\":%s,\"kcp_early_retransmission\":%s,"
                             "\"kcp_fast_retransmission\":%s,\"kcp_flush_interval_millis\":%u,"
                             "\"kcp_min_rto_millis\":%u,\"kcp_multiplex_level\":%u}",
                             Bool(parameters.non_concessional_flow_control),
                             Bool(parameters.early_retransmission),
                             Bool(parameters.fast_retransmission), parameters.update_interval_ms,
                             parameters.min_rto_ms, parameters.multiplex_level));
  }
  auto kcp = qsl::make_unique<Kcp>(metrics, kcp_mtu, packetizer, std::move(stream_index_callback),
                                   parameters, std::move(clock));
  metrics.EnableFor<Kcp>();
  EnsureIkcpIsInitialized();
  // Versions below 2 carry one stream more than the level: level 4 gives ids 0 to 4 there, and 0
  // to 3 from version 2 on.
  const std::uint32_t streams =
      static_cast<std::uint8_t>(version) < 2 ? level + 1 : level;
  kcp->streams_.reserve(streams);
  const auto initial_rto = static_cast<std::int32_t>(kcp->estimate_ + 0.5);
  // KCP time is 32 bits and wraps after about 49.7 days. KCP compares times by signed difference,
  // so the truncation is harmless as long as every call truncates alike.
  const auto now = static_cast<std::uint32_t>(kcp->Now());
  // The peer is granted 2^30 - 1 segments of window: buffer only our share.
  const std::uint32_t receive_cap = std::max<std::uint32_t>(256, kBufferedSegmentsPerConnection / streams);
  // Four streams get a cap of 16384 / 4 = 4096 segments each; from 64 streams up the floor of 256
  // applies. A failure returns early and destroys the streams built so far.
  for (std::uint32_t i = 0; i < streams; ++i) {
    auto stream = detail::KcpStream::Create(i, *kcp, message_callback, parameters, initial_rto, now);
    if (!stream.ok()) {
      return stream.forward_error(qsl::isprintf("failed to create KCP stream %u", i));
    }
    (*stream)->control_block()->rcv_cap = receive_cap;
    // Appended in id order, so a stream's index equals its conversation id. InputPayload and
    // SendMessages index by that.
    kcp->streams_.push_back(std::move(*stream));
  }
  return kcp;
}

// With a minimum of 100 and a 10 ms interval, a first sample of 100 gives srtt 100, rttvar 50 and
// RTO 300. A second of 60 gives rttvar 47.5, srtt 95 and RTO 285.
std::int32_t Kcp::OnRttSample(std::int32_t rtt_ms) {
  const double r = rtt_ms;
  if (!has_srtt_) {
    srtt_ = r;
    rttvar_ = r / 2;
    has_srtt_ = has_rttvar_ = true;
  } else {
    // Must come before the srtt_ update, because the deviation is measured from the old average.
    rttvar_ = 0.75 * rttvar_ + 0.25 * std::fabs(r - srtt_);
    srtt_ = 0.875 * srtt_ + 0.125 * r;
  }
  estimate_ = std::min(max_rto_, std::max(min_rto_, srtt_ + std::max(4 * rttvar_, granularity_)));
  return static_cast<std::int32_t>(estimate_ + 0.5);
}

// The counter saturates at both ends, so surplus acknowledgements bank no credit against later
// losses.
void Kcp::OnPacket(bool acked) {
  if (acked) {
    if (retransmissions_ > 0) --retransmissions_;
  } else if (retransmissions_ < std::numeric_limits<std::uint32_t>::max()) {
    ++retransmissions_;
  }
}

void Kcp::Update() {
  std::uint32_t window;
  // Cutting the counter to 31 keeps the shift defined and recovery short: after 1000 net losses,
  // three acknowledgements bring it to 28 and the window to 3 segments.
  if (retransmissions_ > 30) {
    retransmissions_ = 31;
    window = 0;
  } else {
    window = kWindowMax >> retransmissions_;
  }
  // At least one segment stays allowed, since without sending there would be no acknowledgements
  // to lower the counter. The receive window is not backed off.
  for (auto& stream : streams_) {
    ikcp_wndsize(stream->control_block(), static_cast<int>(std::max<std::uint32_t>(window, 1)),
                 static_cast<int>(kWindowMax));
  }
  const std::uint64_t now = Now();
  if (next_report_ms_ < now) {
    next_report_ms_ = now + kReportPeriodMs;
    // Passes the value before the floor of 1, so the gauge can show 0.
    ReportMetrics(window);
  }
}

void Kcp::ReportMetrics(std::uint64_t window) {
  for (unsigned long i = 0; i < 4; ++i) {
    if (histogram_[i] != 0) metrics_->Record(resends_id, i, histogram_[i]);
    // Cleared so that the next report carries only the counts since this one.
    histogram_[i] = 0;
  }
  // Before the first sample the averages are placeholders, so they are not reported. Dividing by
  // 1000 turns milliseconds into seconds.
  if (has_srtt_) {
    metrics_->SetGauge(srtt_id, srtt_ / 1000);
    metrics_->SetGauge(rttvar_id, rttvar_ / 1000);
  }
  metrics_->SetGauge(window_id, static_cast<unsigned long>(window));
}

bool Kcp::Broken() const {
  for (const auto& stream : streams_) {
    if (stream->broken()) return true;
  }
  return false;
}

KcpStatus Kcp::InputPayload(Buffer datagram) {
  auto split = packetizer_->InputPayload(std::move(datagram));
  if (!split.ok()) return split.forward_error();
  const auto now = static_cast<std::uint32_t>(Now());
  // The segments are views into the buffer held by split, which has to live until the loop ends.
  for (std::span<const std::uint8_t> segment : split->segments) {
    // ikcp_getconv reads four bytes. A receive level of kNone passes datagrams through unchecked,
    // so short or empty ones get this far.
    if (segment.size() < 4) {
      return MakeError(ErrorCode::PAYLOAD, "invalid KCP packet: couldn't parse stream ID");
    }
    const std::uint32_t conversation = ikcp_getconv(segment.data());
    if (conversation >= streams_.size()) {
      return MakeError(ErrorCode::PAYLOAD,
                       qsl::isprintf("invalid KCP packet received: bad stream ID %u", conversation));
    }
    auto fed = streams_[conversation]->Input(segment, now);
    // Segments earlier in the datagram stay processed and later ones are not fed.
    if (!fed.ok()) return fed;
  }
  return {};
}

KcpStatus Kcp::SendMessages(FragmentedSerializedMessage message) {
  if (message.stream_index >= streams_.size()) {
    return MakeError(ErrorCode::INVALID_ARGUMENT,
                     qsl::isprintf("no KCP stream %llu",
                                   static_cast<unsigned long long>(message.stream_index)));
  }
  detail::KcpStream& stream = *streams_[static_cast<std::size_t>(message.stream_index)];
  // If a fragment fails, those before it stay queued.
  for (const auto& fragment : message.fragments) {
    auto sent = stream.Send(fragment.span());
    if (!sent.ok()) return sent;
  }
  return {};
}

void Kcp::Flush() {
  const auto now = static_cast<std::uint32_t>(Now());
  for (auto& stream : streams_) stream->Flush(now);
}

void Kcp::Flush(std::uint64_t stream_index) {
  // An unknown index is ignored, unlike in SendMessages, which reports it.
  if (stream_index >= streams_.size()) return;
  streams_[static_cast<std::size_t>(stream_index)]->Flush(static_cast<std::uint32_t>(Now()));
}

bool Kcp::Idle() const {
  for (const auto& stream : streams_) {
    const IKCPCB* cb = stream->control_block();
    if (cb->nsnd_que != 0 || cb->nsnd_buf != 0 || cb->ackcount != 0 || cb->probe != 0) return false;
  }
  return true;
}

std::uint64_t Kcp::MaxMessageSize() const {
  // An MTU of 1200 gives 127 * 1176 = 149352. The guard stops the unsigned subtraction from
  // wrapping when the MTU does not exceed the header.
  return kcp_mtu_ > IKCP_OVERHEAD ? IKCP_MAX_FRAGMENTS * (kcp_mtu_ - IKCP_OVERHEAD) : 0;
}

const IKCPCB* Kcp::control_block(std::uint64_t stream_index) const {
  if (stream_index >= streams_.size()) return nullptr;
  return streams_[static_cast<std::size_t>(stream_index)]->control_block();
}

}  // namespace quendalith::shunt::protocol
