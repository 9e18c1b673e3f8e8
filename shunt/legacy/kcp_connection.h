// One connection of the legacy KCP transport over an established datagram
// session: a control stream and N data streams, one connection thread that
// alone drives the engines and the session, a bounded send queue filled by
// Send and a bounded receive queue drained by Recv. Flow control counts KCP
// packets both ways: the send queue's room, and the receive credit that
// keeps unread data inside the engines (so their windows throttle the
// peer). Heartbeat and the "CF" shutdown handshake: kcp_shutdown.cc.
//
// Threads: the connection thread owns the engines, the session manager,
// reassembly, the pending list, the RTT estimate and the heartbeat timers.
// Send runs on the application's sending thread (fragmentation and the send
// queue's mutex), Recv on its receiving thread (the lock-free receive
// queue). The latched flags are atomics; `shutdown_complete_` has its own
// mutex. Lock order: none is held while taking another.
#ifndef QUENDALITH_SHUNT_LEGACY_KCP_CONNECTION_H_
#define QUENDALITH_SHUNT_LEGACY_KCP_CONNECTION_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "foundations/basic_timeout.h"
#include "foundations/blocking_relaxed_queue.h"
#include "foundations/internal_metrics.h"
#include "foundations/logger.h"
#include "foundations/qsl_containers.h"
#include "foundations/qsl_memory.h"
#include "shunt/legacy/kcp_parameters.h"
#include "shunt/legacy/kcp_send_queue.h"
#include "shunt/legacy/kcp_session.h"
#include "shunt/legacy/kcp_stream.h"
#include "shunt/legacy/transport.h"

namespace quendalith::shunt::transport::detail {

class KcpConnection {
  struct Key {};

 public:
  // INVALID_ARGUMENT "invalid multiplex level" (logged) for 0 and
  // 0xFFFFFFFF; "failed to create stream: ..." when a stream cannot be made.
  // The thread is not started.
  [[nodiscard]] static Result<qsl::unique_ptr<KcpConnection>, ErrorCode> Create(
      const KcpParameters& parameters, const logging::Logger& logger,
      qsl::unique_ptr<KcpSession> session, InternalMetrics& metrics);

  KcpConnection(Key, const KcpParameters& parameters, const logging::Logger& logger,
                qsl::unique_ptr<KcpSession> session, InternalMetrics& metrics);
  ~KcpConnection();
  KcpConnection(const KcpConnection&) = delete;
  KcpConnection& operator=(const KcpConnection&) = delete;

  // Starts the connection thread pinned to the first mask.
  void Start(const ThreadAffinityParameters& affinity);
  bool started() const { return thread_.joinable(); }
  // Stops the thread after a final flush of every stream and joins it.
  void Stop();

  // Blocks while the send queue has no room.
  [[nodiscard]] TransportResult Send(const std::uint8_t* data, std::uint64_t length,
                                     std::uint64_t stream);
  // Blocks for a message, the peer's end, a local shutdown, a heartbeat
  // time-out or a failure of the connection thread (reported as itself).
  [[nodiscard]] Result<Message, ErrorCode> Recv();

  // The "CF" handshake within the shutdown budget, or within `cap_ms` when
  // that is shorter. Ends at once, or as soon as one of these happens while
  // it waits: a heartbeat time-out, a failure of the connection thread, the
  // system reporting the peer's port unreachable, no memory for the "CF",
  // or nothing heard from the peer since the close began for several
  // retransmission time-outs (1 to 5 s): then nobody is left to answer it.
  void Shutdown(std::optional<std::uint64_t> cap_ms = std::nullopt);
  void ShutdownSend(std::optional<std::uint64_t> timeout_ms);
  void ShutdownRecv();
  // True once the shutdown handshake completed (not the budget running out).
  bool shutdown_completed();

  // Datagrams dropped for a bad stream index or a refused engine input, and
  // malformed fragments dropped; also the metric "kcp_invalid_datagrams".
  // The first drop is logged at Error with the count so far, later ones at
  // most once a second.
  std::uint64_t invalid_datagrams() const { return invalid_datagrams_.load(); }
  std::int64_t receive_credit() const { return receive_credit_.load(); }
  std::uint32_t stream_count() const { return static_cast<std::uint32_t>(streams_.size() - 1); }
  KcpSession& session() { return *session_; }
  const qsl::vector<KcpStream>& streams() const { return streams_; }

  // The estimator every stream's engine calls with an RTT sample (ms).
  int EstimateRetransmissionTimeout(int rtt_ms);

  // For a connection whose thread was never started (fuzzing): one received
  // datagram payload through the receive path, then every message it
  // completed taken off the receive queue. Returns the delivery result.
  [[nodiscard]] TransportResult InputDatagramUnstarted(const std::uint8_t* data,
                                                       std::uint64_t length);

 private:
  struct Reassembly {
    std::uint8_t expected_fragments = 0;
    qsl::vector<qsl::vector<std::uint8_t>> fragments;
    std::uint32_t packets = 0;
  };
  using Entry = std::pair<Message, std::uint64_t>;
  class ReceiveCallbacks;

  void Run(std::uint64_t affinity_mask);
  // The thread's loop; throws std::bad_alloc.
  void Serve();
  void Fail(const ErrorT<ErrorCode>& error) noexcept;
  std::uint32_t UpdateStreams();
  [[nodiscard]] TransportResult InternalReceive(std::uint32_t timeout_ms);
  [[nodiscard]] TransportResult InternalHandlePacket(const std::uint8_t* data,
                                                     std::uint64_t length);
  [[nodiscard]] TransportResult ProcessPendingRecvMessages();
  [[nodiscard]] TransportResult FlushSendQueue();
  void TickHeartbeat();
  // The connection thread, while a close is under way: ends the close's
  // wait once the peer has been silent for CloseSilenceLimit.
  void WatchClose();
  std::chrono::milliseconds CloseSilenceLimit() const;
  void UpdateMetrics();
  bool ShutdownInProgress();
  // The connection thread: the system reported the peer's port closed.
  void PeerUnreachable();
  // Nothing can come of waiting for the peer any more.
  bool PeerGone() const;
  bool ShutdownComplete();
  // The handshake's own completion rule (what each side waits for).
  bool HandshakeDone();
  std::chrono::milliseconds LingerTime() const;
  void EnqueueControl(std::string_view message);
  // Counts a dropped datagram or fragment; logs `error` rate-limited.
  void DropInvalidDatagram(ErrorT<ErrorCode> error);
  void SendEndMarkers();
  ErrorT<ErrorCode> Log(ErrorT<ErrorCode> error) const { return LogTransportError(logger_, error); }

  qsl::unique_ptr<KcpSession> session_;
  const logging::Logger& logger_;
  qsl::vector<KcpStream> streams_;
  RtoFunction rto_function_;
  std::int32_t rtt_variation_ms_ = 0;
  std::int32_t smoothed_rtt_ms_ = 0;
  std::int32_t min_rto_ms_;
  std::int32_t update_interval_ms_;
  const std::uint64_t shutdown_timeout_ms_;
  const std::optional<KcpHeartbeat> heartbeat_;
  qsl::vector<Reassembly> reassembly_;
  std::thread thread_;
  std::atomic<bool> running_{true};
  // Set while the connection thread waits for datagrams: a Send that finds
  // it set wakes the thread, so that its message leaves at once instead of
  // after the wait.
  std::atomic<bool> waiting_{false};
  qsl::unique_ptr<BoundedSendQueue> send_queue_;
  // Signed: a fragment admitted into an empty queue may take more than is
  // left, and the deficit must hold later fragments back, not wrap around.
  std::atomic<std::int64_t> receive_credit_;
  concurrency::blocking_relaxed_queue<Entry> receive_queue_;
  std::deque<std::pair<std::uint64_t, std::uint32_t>,
             qsl::allocator<std::pair<std::uint64_t, std::uint32_t>>>
      pending_messages_;
  std::uint32_t end_markers_received_ = 0;
  std::atomic<std::uint32_t> shutdown_mode_{0};
  // Set once Shutdown has queued its "CF": completion is judged only after
  // that, or a peer's "CF" arriving meanwhile would end the close before
  // our own markers and "CF" were ever sent.
  std::atomic<bool> fin_queued_{false};
  std::atomic<bool> receive_ended_{false};
  std::atomic<bool> peer_finished_{false};
  std::mutex shutdown_mutex_;
  std::condition_variable shutdown_changed_;
  bool shutdown_complete_ = false;
  std::atomic<bool> send_shut_down_{false};
  std::atomic<bool> receive_shut_down_{false};
  std::atomic<bool> heartbeat_timed_out_{false};
  // The connection thread ended on an error (set by Fail, then `failure_`
  // holds it): Shutdown has no handshake to wait for.
  std::atomic<bool> thread_failed_{false};
  // Set (under `shutdown_mutex_`) when a datagram to the peer was refused,
  // cleared when the peer is heard from again.
  std::atomic<bool> peer_unreachable_{false};
  // Set (under `shutdown_mutex_`) when the peer went silent during the
  // close; `close_started_` is when the connection thread first saw it.
  std::atomic<bool> close_unanswered_{false};
  std::optional<std::chrono::steady_clock::time_point> close_started_;
  std::optional<Timeout> next_ping_;
  // Engaged from a "PI" until its "PO", for the heartbeat time-out.
  std::optional<Timeout> pong_deadline_;
  // When the peer was last heard from, and since when the handshake has
  // been done while this side lingers to answer retransmissions.
  std::chrono::steady_clock::time_point last_input_{};
  // The first heartbeat pass: silence counts from there at the latest.
  std::optional<std::chrono::steady_clock::time_point> heartbeat_started_;
  std::optional<std::chrono::steady_clock::time_point> linger_since_;
  InternalMetrics& metrics_;
  qsl::vector<std::uint32_t> transmit_counts_;
  std::atomic<std::uint64_t> invalid_datagrams_{0};
  // When a drop was last logged (connection thread).
  std::optional<std::chrono::steady_clock::time_point> last_invalid_log_;
  // The error that ended the connection thread, reported by Recv.
  std::mutex failure_mutex_;
  std::optional<ErrorT<ErrorCode>> failure_;
  qsl::vector<std::uint8_t> fragment_buffer_;
};

// Metric owner tag of the KCP transport; the transport enables these.
void EnableKcpTransportMetrics(InternalMetrics& metrics);

}  // namespace quendalith::shunt::transport::detail

#endif  // QUENDALITH_SHUNT_LEGACY_KCP_CONNECTION_H_
