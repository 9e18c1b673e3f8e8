#include "shunt/legacy/kcp_connection.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <new>

#include "foundations/metric_registry.h"
#include "foundations/library_thread.h"
#include "shunt/legacy/kcp_fragments.h"
#include "shunt/runtime/timed_tick.h"

namespace quendalith::shunt::transport {
class Kcp;
}

namespace quendalith::shunt::transport::detail {
namespace {

using quendalith::detail::MetricRegistrar;
using quendalith::detail::TagOf;

std::uint64_t send_queue_id = 0;
std::uint64_t send_count_id = 0;
std::uint64_t srtt_id = 0;
std::uint64_t rttvar_id = 0;
std::uint64_t recv_queue_id = 0;
const unsigned long kSendCountBounds[] = {1, 2, 3};
[[maybe_unused]] const MetricRegistrar kSendQueue =
    MetricRegistrar::GaugeUnsigned(&send_queue_id, "kcp_send_queue_size_packets", TagOf<Kcp>());
[[maybe_unused]] const MetricRegistrar kSendCount = MetricRegistrar::Histogram(
    &send_count_id, "kcp_packet_send_count", kSendCountBounds, TagOf<Kcp>());
[[maybe_unused]] const MetricRegistrar kSrtt =
    MetricRegistrar::GaugeDouble(&srtt_id, "kcp_smoothed_round_trip_time_seconds", TagOf<Kcp>());
[[maybe_unused]] const MetricRegistrar kRttvar = MetricRegistrar::GaugeDouble(
    &rttvar_id, "kcp_round_trip_time_variation_seconds", TagOf<Kcp>());
[[maybe_unused]] const MetricRegistrar kRecvQueue =
    MetricRegistrar::GaugeUnsigned(&recv_queue_id, "kcp_recv_queue_size_packets", TagOf<Kcp>());
std::uint64_t invalid_datagrams_id = 0;
[[maybe_unused]] const MetricRegistrar kInvalidDatagrams = MetricRegistrar::GaugeUnsigned(
    &invalid_datagrams_id, "kcp_invalid_datagrams", TagOf<Kcp>());

// Anyone on the path can send junk as fast as the link allows: one line
// per datagram would flood the log, so drops are reported at most this often.
constexpr std::chrono::seconds kInvalidDatagramLogInterval(1);

constexpr std::uint64_t kMaxWaitMs = 604800000;

}  // namespace

namespace kcp_metrics {
void SetSendQueueSize(InternalMetrics& metrics, std::uint64_t packets) {
  metrics.SetGauge(send_queue_id, static_cast<unsigned long>(packets));
}
}  // namespace kcp_metrics

void EnableKcpTransportMetrics(InternalMetrics& metrics) { metrics.Enable(TagOf<Kcp>()); }

// The receive phase's view of the session manager's events.
class KcpConnection::ReceiveCallbacks final : public datagram::SessionManager::Callbacks {
 public:
  explicit ReceiveCallbacks(KcpConnection& connection) : connection_(connection) {}
  void OnEstablishmentSuccess(datagram::Session*) override {}
  void OnEstablishmentFailure(datagram::Session*, const ErrorT<ErrorCode>&) override {}
  void OnKill(datagram::Session*) override {}
  void OnTick() override {}
  void OnReceiveApplicationPayload(datagram::Session*, datagram::ByteBuffer&& payload) override {
    if (error_) return;
    if (auto* decoder = connection_.session_->fec_decoder()) {
      // A malformed coded packet is dropped and counted by the decoder.
      (void)decoder->Input(std::move(payload), [&](protocol::ByteBuffer packet) {
        Store(connection_.InternalHandlePacket(packet.data(), packet.size()));
      });
    } else {
      Store(connection_.InternalHandlePacket(payload.data(), payload.size()));
    }
  }
  const std::optional<ErrorT<ErrorCode>>& error() const { return error_; }

 private:
  // The first error stands: a later packet of the same decoded payload
  // must not hide it.
  void Store(const TransportResult& result) {
    if (!result && !error_) error_ = result.error();
  }
  KcpConnection& connection_;
  std::optional<ErrorT<ErrorCode>> error_;
};

KcpConnection::KcpConnection(Key, const KcpParameters& parameters, const logging::Logger& logger,
                             qsl::unique_ptr<KcpSession> session, InternalMetrics& metrics)
    : session_(std::move(session)),
      logger_(logger),
      min_rto_ms_(parameters.min_rto_ms != 0
                      ? static_cast<std::int32_t>(std::min<std::uint32_t>(parameters.min_rto_ms,
                                                                          2147483647u))
                      : (parameters.no_delay ? 30 : 100)),
      update_interval_ms_(static_cast<std::int32_t>(
          std::min<std::uint32_t>(parameters.update_interval_ms, 2147483647u))),
      shutdown_timeout_ms_(parameters.shutdown_timeout_ms),
      heartbeat_(parameters.heartbeat),
      reassembly_(static_cast<std::size_t>(parameters.multiplex_level) + 1),
      receive_credit_(static_cast<std::int64_t>(parameters.recv_window_size)),
      // A queue of capacity 0 could never hand a message over.
      receive_queue_(std::max<std::uint64_t>(parameters.recv_window_size, 1)),
      metrics_(metrics),
      transmit_counts_(4, 0) {}

Result<qsl::unique_ptr<KcpConnection>, ErrorCode> KcpConnection::Create(
    const KcpParameters& parameters, const logging::Logger& logger,
    qsl::unique_ptr<KcpSession> session, InternalMetrics& metrics) {
  if (parameters.multiplex_level == 0 || parameters.multiplex_level == 0xFFFFFFFFu) {
    return LogTransportError(logger, KInvalidMultiplexLevel());
  }
  auto connection =
      qsl::make_unique<KcpConnection>(Key{}, parameters, logger, std::move(session), metrics);
  KcpConnection* self = connection.get();
  connection->rto_function_ = [self](int rtt) { return self->EstimateRetransmissionTimeout(rtt); };
  connection->streams_.reserve(static_cast<std::size_t>(parameters.multiplex_level) + 1);
  for (std::uint32_t i = 0; i <= parameters.multiplex_level; ++i) {
    auto stream = KcpStream::Create(parameters, logger, *connection->session_, i,
                                    connection->transmit_counts_, &KcpRetransmissionTimeoutThunk,
                                    &connection->rto_function_);
    if (!stream) return stream.forward_error("failed to create stream");
    connection->streams_.push_back(std::move(*stream));
  }
  connection->send_queue_ = qsl::make_unique<BoundedSendQueue>(parameters.send_window_size,
                                                               connection->streams_, metrics);
  return connection;
}

KcpConnection::~KcpConnection() { Stop(); }

void KcpConnection::Start(const ThreadAffinityParameters& affinity) {
  thread_ = std::thread([this, mask = affinity.receive_threads_affinity_mask] { Run(mask); });
}

void KcpConnection::Stop() {
  running_.store(false);
  if (thread_.joinable()) thread_.join();
}

void KcpConnection::Fail(const ErrorT<ErrorCode>& error) noexcept {
  {
    std::lock_guard lock(failure_mutex_);
    if (!failure_) {
      // No memory for the text's copy: the failure is that.
      try {
        failure_ = error;
      } catch (const std::bad_alloc&) {
        failure_ = ErrorT<ErrorCode>{ErrorCode::PAYLOAD, "out of memory"};
      }
    }
  }
  {
    // Under the mutex a waiting Shutdown checks, so it cannot miss the wake.
    std::lock_guard lock(shutdown_mutex_);
    thread_failed_.store(true);
  }
  shutdown_changed_.notify_all();
  ShutdownRecv();
}

void KcpConnection::Run(std::uint64_t affinity_mask) {
  // Nothing above this thread catches: the connection fails instead.
  quendalith::detail::RunLibraryThread(affinity_mask, [this] { Serve(); }, [this]() noexcept {
    Fail(ErrorT<ErrorCode>{ErrorCode::PAYLOAD, "out of memory"});
  });
}

void KcpConnection::Serve() {
  while (running_.load()) {
    const std::uint32_t next = UpdateStreams();
    if (auto received = InternalReceive(next == 0 ? 1 : next); !received) {
      return Fail(received.error());
    }
    if (auto processed = ProcessPendingRecvMessages(); !processed) {
      return Fail(processed.error());
    }
    if (ShutdownInProgress() && ShutdownComplete()) {
      std::lock_guard lock(shutdown_mutex_);
      shutdown_complete_ = true;
      shutdown_changed_.notify_all();
    }
    if (auto flushed = FlushSendQueue(); !flushed) return Fail(flushed.error());
    TickHeartbeat();
    WatchClose();
    UpdateMetrics();
  }
  for (auto& stream : streams_) ikcp_flush(stream.kcp());
}

std::uint32_t KcpConnection::UpdateStreams() {
  const std::uint32_t now = KcpNowMs();
  std::uint32_t next = 0xFFFFFFFFu;
  for (auto& stream : streams_) next = std::min(next, stream.Update(now));
  return next;
}

TransportResult KcpConnection::InternalReceive(std::uint32_t timeout_ms) {
  ReceiveCallbacks callbacks(*this);
  auto& manager = session_->session_manager();
  manager.SetCallbacks(callbacks);
  manager.Tick();
  // The precise clock: with the coarse one (a few ms per tick) a 1 ms
  // phase could last several ms, and every hop would wait that long.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(std::min<std::uint64_t>(timeout_ms, kMaxWaitMs));
  const std::size_t pending_before = pending_messages_.size();
  // Announce the wait before looking at the send queue: a Send either
  // sees the flag (and wakes us) or its message is seen here.
  waiting_.store(true);
  bool queued = send_queue_->has_messages();
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (queued || now >= deadline || callbacks.error()) break;
    // A completed message ends the phase, so it reaches Recv without
    // waiting for the rest of the update interval.
    if (pending_messages_.size() != pending_before) break;
    const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    (void)session_->ReadOne(static_cast<std::uint64_t>(std::max<std::int64_t>(remaining, 1)));
    queued = session_->TakeWake();
    if (session_->TakeRefused()) PeerUnreachable();
  }
  waiting_.store(false);
  if (callbacks.error()) return *callbacks.error();
  return {};
}

TransportResult KcpConnection::InternalHandlePacket(const std::uint8_t* data,
                                                    std::uint64_t length) {
  auto id = GetKcpStreamId(data, length);
  if (!id || *id >= streams_.size()) {
    // Anyone on the path can send such a datagram: drop it, do not let it
    // end the connection.
    DropInvalidDatagram(MakeError(ErrorCode::PAYLOAD, "invalid KCP packet received"));
    return {};
  }
  const std::uint32_t k = *id;
  last_input_ = std::chrono::steady_clock::now();
  // Whatever refused an earlier datagram, the peer is there now.
  if (peer_unreachable_.load(std::memory_order_relaxed)) peer_unreachable_.store(false);
  KcpStream& stream = streams_[k];
  const std::uint32_t before = ikcp_nrcv_que_msgs(stream.kcp());
  auto input = stream.InputPacket(data, length);
  if (k >= 1) {
    // Messages completed before a bad segment are still handed out.
    const std::uint32_t after = ikcp_nrcv_que_msgs(stream.kcp());
    if (after != before) pending_messages_.emplace_back(k, after - before);
  }
  if (auto broken = stream.CheckFragments(); !broken) return Log(broken.error());
  if (!input) {
    // A malformed segment only costs its datagram (the engine keeps what
    // came before it); the sender retransmits what was lost.
    DropInvalidDatagram(input.error());
    return {};
  }
  if (k >= 1) return {};
  qsl::vector<std::uint8_t> control;
  for (;;) {
    auto received = stream.Recv(control);
    if (!received) return Log(received.error());
    if (!*received) return {};
    const std::string_view text(reinterpret_cast<const char*>(control.data()), control.size());
    if (text == kConnectionFin) {
      peer_finished_.store(true);
    } else if (text == kConnectionHeartbeatPing) {
      EnqueueControl(kConnectionHeartbeatPong);
    } else if (text == kConnectionHeartbeatPong) {
      pong_deadline_.reset();
    } else {
      Log(MakeError(ErrorCode::PAYLOAD, "unexpected KCP control message received"));
    }
  }
}

void KcpConnection::DropInvalidDatagram(ErrorT<ErrorCode> error) {
  const std::uint64_t total = invalid_datagrams_.fetch_add(1) + 1;
  const auto now = std::chrono::steady_clock::now();
  if (last_invalid_log_ && now - *last_invalid_log_ < kInvalidDatagramLogInterval) return;
  last_invalid_log_ = now;
  error.message += " (dropped; ";
  AppendDecimal(error.message, total);
  error.message += total == 1 ? " invalid datagram so far" : " invalid datagrams so far";
  error.message += ", reported at most once a second)";
  Log(std::move(error));
}

void KcpConnection::EnqueueControl(std::string_view message) {
  (void)send_queue_->Enqueue(reinterpret_cast<const std::uint8_t*>(message.data()),
                             message.size(), 0, streams_[0].mtu());
}

TransportResult KcpConnection::ProcessPendingRecvMessages() {
  while (!pending_messages_.empty()) {
    auto& [k, count] = pending_messages_.front();
    KcpStream& stream = streams_[k];
    const auto packets = stream.NumPacketsInFrontMessage();
    if (!packets) return {};
    const std::uint32_t n = *packets;
    // Credit may be negative after a large fragment went into an empty
    // queue; then only an empty queue takes the next one.
    if (static_cast<std::int64_t>(n) > receive_credit_.load() && receive_queue_.size() > 0) {
      return {};
    }
    const std::uint32_t complete_before = ikcp_nrcv_que_msgs(stream.kcp());
    auto received = stream.Recv(fragment_buffer_);
    if (!received || !*received) {
      if (--count == 0) pending_messages_.pop_front();
      if (!received) return Log(received.error());
      return MakeError(ErrorCode::TRANSPORT, "KCP message vanished from its stream");
    }
    // Taking a message makes room in the engine's queue, and segments held
    // beyond it move in: messages they complete are pending too.
    const std::uint32_t completed = ikcp_nrcv_que_msgs(stream.kcp()) + 1 - complete_before;
    if (completed != 0) pending_messages_.emplace_back(k, completed);
    if (IsEofMessage(fragment_buffer_.data(), fragment_buffer_.size())) {
      if (++end_markers_received_ >= stream_count()) {
        receive_ended_.store(true);
        receive_queue_.shutdown();
      }
    } else if (fragment_buffer_.empty() ||
               (fragment_buffer_[0] == 0 && reassembly_[k].fragments.empty())) {
      // No fragment header (or a count of 0 opening a message): nothing a
      // sender of this transport makes. Dropped and counted, as a bad
      // datagram is.
      DropInvalidDatagram(MakeError(ErrorCode::PAYLOAD, "invalid KCP fragment received"));
    } else if (receive_shut_down_.load()) {
      // Dropped: nobody reads any more. Counted off so that later end
      // markers and control messages are still seen.
    } else {
      Reassembly& slot = reassembly_[k];
      if (slot.fragments.empty()) slot.expected_fragments = fragment_buffer_[0];
      slot.fragments.push_back(fragment_buffer_);
      slot.packets += n;
      receive_credit_.fetch_sub(n);
      if (slot.fragments.size() >= slot.expected_fragments) {
        Message message;
        message.stream = k - 1;
        std::size_t size = 0;
        for (const auto& f : slot.fragments) size += f.size() - 1;
        message.payload.reserve(size);
        for (const auto& f : slot.fragments) {
          message.payload.insert(message.payload.end(), f.begin() + 1, f.end());
        }
        const std::uint64_t total = slot.packets;
        slot = Reassembly{};
        // Dropped only once Recv's side has shut the queue down.
        if (!receive_queue_.push(Entry(std::move(message), total))) {
          receive_credit_.fetch_add(static_cast<std::int64_t>(total));
        }
      }
    }
    if (--count == 0) pending_messages_.pop_front();
    // Segments that moved in behind the message taken may break the run.
    if (auto broken = stream.CheckFragments(); !broken) return Log(broken.error());
  }
  return {};
}

TransportResult KcpConnection::FlushSendQueue() {
  std::uint64_t moved = 0;
  auto flushed = send_queue_->Flush(&moved);
  if (!flushed) return Log(flushed.error());
  if (moved != 0) {
    // New messages leave now rather than at the engines' next update (up
    // to an interval later); the bytes on the wire are the same.
    const std::uint32_t now = KcpNowMs();
    for (auto& stream : streams_) {
      if (stream.kcp()->nsnd_que == 0) continue;
      stream.kcp()->current = now;
      ikcp_flush(stream.kcp());
    }
  }
  return {};
}

Result<Message, ErrorCode> KcpConnection::Recv() {
  for (;;) {
    if (heartbeat_timed_out_.load()) return Log(KTransportRemotePeerTimedOut());
    if (receive_shut_down_.load()) {
      // A failed connection thread reports what failed, not a local shutdown.
      ErrorT<ErrorCode> error = KTransportWasShutdown();
      {
        std::lock_guard lock(failure_mutex_);
        if (failure_) error = *failure_;
      }
      return Log(std::move(error));
    }
    if (auto entry = receive_queue_.pop()) {
      receive_credit_.fetch_add(static_cast<std::int64_t>(entry->second));
      return std::move(entry->first);
    }
    if (receive_ended_.load()) return Log(KTransportRemotePeerShutdown());
  }
}

TransportResult KcpConnection::Send(const std::uint8_t* data, std::uint64_t length,
                                    std::uint64_t stream) {
  if (send_shut_down_.load()) return Log(KTransportWasShutdown());
  if (heartbeat_timed_out_.load()) return Log(KTransportRemotePeerTimedOut());
  const std::uint32_t k = KcpStreamOfApplicationStream(stream, stream_count());
  const std::uint64_t mtu = streams_[k].mtu();
  auto fragments = FragmentKcpMessage(data, length, mtu);
  if (!fragments) return fragments.forward_error("failed to fragment KCP message");
  qsl::vector<BoundedSendQueue::Message> messages;
  messages.reserve(fragments->size());
  for (auto& fragment : *fragments) {
    messages.push_back(BoundedSendQueue::Message{std::move(fragment), k});
  }
  auto queued = send_queue_->Enqueue(std::move(messages), mtu);
  if (queued && waiting_.exchange(false)) session_->Wake();
  return queued;
}

TransportResult KcpConnection::InputDatagramUnstarted(const std::uint8_t* data,
                                                      std::uint64_t length) {
  if (thread_.joinable()) return KTransportAlreadyInUse();
  ReceiveCallbacks callbacks(*this);
  callbacks.OnReceiveApplicationPayload(session_->session(), datagram::ByteBuffer(data, length));
  if (callbacks.error()) return *callbacks.error();
  auto processed = ProcessPendingRecvMessages();
  while (auto entry = receive_queue_.try_pop()) {
    receive_credit_.fetch_add(static_cast<std::int64_t>(entry->second));
  }
  (void)send_queue_->Flush();
  return processed;
}

namespace {
constexpr int kMaxRttSampleMs = 600000;
}  // namespace

int KcpConnection::EstimateRetransmissionTimeout(int rtt_ms) {
  // The sample comes from a time stamp the peer echoes: bound it so the
  // smoothing cannot overflow (the estimate is capped at 60 s anyway).
  rtt_ms = std::clamp(rtt_ms, 0, kMaxRttSampleMs);
  if (smoothed_rtt_ms_ == 0) {
    smoothed_rtt_ms_ = rtt_ms;
    rtt_variation_ms_ = rtt_ms / 2;
  } else {
    rtt_variation_ms_ = (std::abs(rtt_ms - smoothed_rtt_ms_) + 3 * rtt_variation_ms_) / 4;
    smoothed_rtt_ms_ = (rtt_ms + 7 * smoothed_rtt_ms_) / 8;
    if (smoothed_rtt_ms_ <= 0) smoothed_rtt_ms_ = 1;
  }
  int rto = smoothed_rtt_ms_ + std::max(4 * rtt_variation_ms_, update_interval_ms_);
  rto = std::max(rto, min_rto_ms_);
  return std::min(rto, 60000);
}

void KcpConnection::UpdateMetrics() {
  for (std::size_t i = 0; i < 4; ++i) {
    if (transmit_counts_[i] != 0) {
      metrics_.Record(send_count_id, static_cast<unsigned long>(i + 1), transmit_counts_[i]);
    }
    transmit_counts_[i] = 0;
  }
  metrics_.SetGauge(srtt_id, smoothed_rtt_ms_ / 1000.0);
  metrics_.SetGauge(rttvar_id, rtt_variation_ms_ / 1000.0);
  metrics_.SetGauge(recv_queue_id,
                    static_cast<unsigned long>(std::max<std::int64_t>(receive_credit_.load(), 0)));
  metrics_.SetGauge(invalid_datagrams_id, static_cast<unsigned long>(invalid_datagrams_.load()));
}

}  // namespace quendalith::shunt::transport::detail
