// ConnectionImpl: the core of one modular-stack connection. It binds the
// connection's transport to the protocol negotiation chose and is the only
// road between them and the rest of the system:
//   SendRawMessage (network writer) -> protocol -> ProtocolInterface::SendPayload
//     -> connection header -> transport;
//   transport -> manager -> ReceivePayload -> protocol -> ReceiveRaw;
//   the protocol's timers run through ScheduleUpdate and the manager's Tick.
// It counts messages, payloads and bytes, records every message and flush
// in its protocol log (when the log's parameters enable it), latches the
// first error as its status and reports success, failure, data and
// disconnection to its owner.
//
// Threads and locking: one mutex per connection guards the protocol, the
// status and the ended flag; every call into the protocol is made with it
// held (so ProtocolInterface takes no lock). Owner callbacks (OnDataReady,
// OnConnectionFailure, OnDisconnect, OnConnectionSuccess) run WITHOUT the
// mutex. Blocking senders wait on the condition variable, which is notified
// after every protocol Update or InputPayload and when the connection ends.
// The shutdown-requested flag is read without the mutex.
//
// States: created -> protocol running (InstantiateProtocol) ; stopped
// (RequestShutdown or ProtocolInterface::Disconnect: sends, receives and
// ticks do nothing; Flush and SendPayload still work) and ended
// (OnConnectionFailure or OnDisconnect: the owner is never called again,
// SendPayload drops, blocked senders return) combine freely and are never
// left.
#ifndef QUENDALITH_SHUNT_RUNTIME_CONNECTION_IMPL_H_
#define QUENDALITH_SHUNT_RUNTIME_CONNECTION_IMPL_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "foundations/deferred_log.h"
#include "foundations/internal_metrics.h"
#include "foundations/logger.h"
#include "foundations/network_error_code.h"
#include "foundations/result.h"
#include "foundations/wake_event.h"
#include "shunt/negotiation/binary_logger.h"
#include "shunt/negotiation/worker_configuration.h"
#include "shunt/runtime/connection_protocol.h"
#include "shunt/runtime/raw_send.h"
#include "shunt/runtime/received_blocks.h"
#include "shunt/runtime/transport.h"

namespace quendalith::shunt::connection {

// The connection manager owns its metrics under this tag.
class ConnectionManager;

// The owner's receiver of a connection's events (the client connection
// object). Called without the connection's mutex held.
class ConnectionManagerCallbacks {
 public:
  virtual ~ConnectionManagerCallbacks() = default;
  virtual void OnConnectionSuccess(const WorkerConfiguration& configuration,
                                   std::uint64_t shard_id) = 0;
  virtual void OnConnectionFailure(const ErrorT<ErrorCode>& error) = 0;
  virtual void OnDataReady() = 0;
  virtual void OnDisconnect(const ErrorT<ErrorCode>& error) = 0;
};

using ConnectionStatus = Result<result_detail::PlaceholderT, ErrorCode>;

class ConnectionImpl {
  friend class ConnectionLockProbe;  // tests check that no lock is held while logging

 public:
  ConnectionImpl(std::shared_ptr<logging::Logger> logger,
                 std::shared_ptr<InternalMetrics> connection_metrics,
                 InternalMetrics& manager_metrics, bool is_server,
                 ConnectionManagerCallbacks& callbacks, GlobalProtocolState& global_state,
                 const BinaryLoggerParameters& protocol_log = {});
  ~ConnectionImpl();
  ConnectionImpl(const ConnectionImpl&) = delete;
  ConnectionImpl& operator=(const ConnectionImpl&) = delete;

  void set_shard_id(std::uint64_t shard_id) { shard_id_ = shard_id; }
  // The manager installs and uses the transport through this reference.
  qsl::unique_ptr<Transport>& transport() { return transport_; }
  // Installs the transport under the mutex: the owner's threads (Flush,
  // sends) read it under the mutex, also before the connection is up. A
  // transport held before is destroyed without the mutex.
  void InstallTransport(qsl::unique_ptr<Transport> transport);
  const logging::Logger& logger() const { return *logger_; }
  bool is_server() const { return is_server_; }
  GlobalProtocolState& global_state() const { return global_state_; }

  // Builds the protocol (client or server role) under the mutex; a
  // factory error is returned unchanged and an earlier protocol stays.
  [[nodiscard]] ConnectionStatus InstantiateProtocol(ConnectionProtocolFactory& factory,
                                                     const ProtocolSettings& settings,
                                                     const InternalSettings& internal_settings);

  // Offers one worker-protocol message to the protocol. Blocking: waits
  // until taken or the connection ends (then it is dropped). Not blocking:
  // a full window shuts the connection down with TRANSPORT. Dropped
  // silently once shutdown was requested or the connection ended.
  void SendRawMessage(std::span<const std::uint8_t> bytes, std::uint64_t stream, bool blocking);
  // The messages in order, each exactly as SendRawMessage would offer it,
  // one transport batch while none waits for room, and one update of the
  // message counters. The mutex is let go only while a transport that
  // defers its sends (datagrams) sends a flush the protocol handed on.
  void SendRawMessages(std::span<const RawSend> messages, bool blocking);
  // One complete message taken from the protocol, or nothing.
  std::optional<qsl::small_devector<std::uint8_t>> ReceiveRaw();
  // Up to `max` complete messages appended to `out` in order, each exactly
  // as ReceiveRaw would return it, under one hold of the mutex and one
  // update of the message counters; the number appended.
  std::size_t ReceiveRawMessages(qsl::vector<qsl::small_devector<std::uint8_t>>& out,
                                 std::size_t max);
  // The same with each message as a view, without a block and a copy of
  // its own; the views stay valid until ReleaseViews, which the taker
  // calls once it is done with them (before it takes again). False, with
  // nothing appended, when the protocol keeps no views (then use
  // ReceiveRawMessages); true otherwise, also when nothing was ready.
  bool ReceiveRawViews(qsl::vector<std::span<const std::uint8_t>>& out, std::size_t max);
  void ReleaseViews();
  // One application payload from the transport, header already removed.
  void ReceivePayload(qsl::small_devector<std::uint8_t> payload, std::uint64_t stream,
                      PayloadType type);
  // The same for a payload that stays the caller's (valid for the call).
  void ReceivePayloadView(std::span<const std::uint8_t> payload, std::uint64_t stream,
                          PayloadType type);
  // Runs the protocol's update once its deadline has passed.
  void Tick();
  void Flush();

  ConnectionStatus CheckStatus() const;
  // Records the first error as the status; the manager acts on it.
  void RequestShutdown(const ErrorT<ErrorCode>& error);
  // Whether a payload went to the transport since the last call.
  bool HasSentRecently();

  void OnConnectionSuccess(const WorkerConfiguration& configuration);
  void OnConnectionFailure(const ErrorT<ErrorCode>& error);
  void OnDisconnect(const ErrorT<ErrorCode>& error);

  // Pending update deadline on the coarse clock (ms, rounded up), for tests.
  std::optional<std::int64_t> next_update() const;
  // The same in microseconds (MonotonicMicros), under the mutex; the shard
  // waits no longer than this.
  std::optional<std::int64_t> next_update_us() const;
  // The wake-up of the shard that ticks this connection (null: none, the
  // shard polls). Set once by the manager before other threads use it.
  void set_wake_event(concurrency::WakeEvent* wake) { wake_.store(wake); }
  // The blocks kept for received payloads' copies, for tests.
  const ReceivedBlocks& received_blocks() const { return received_blocks_; }

 private:
  friend class ProtocolInterface;

  // Under the mutex: a transport batch around protocol calls whose
  // payloads are counted once, when the outermost scope closes, instead
  // of two metric updates per payload.
  class SendScope {
   public:
    explicit SendScope(ConnectionImpl& connection);
    ~SendScope();
    SendScope(const SendScope&) = delete;
    SendScope& operator=(const SendScope&) = delete;

   private:
    ConnectionImpl& connection_;
    TransportBatch batch_;
  };

  // With the mutex held.
  bool StoppedOrEnded() const {
    return ended_ || shutdown_requested_.load(std::memory_order_seq_cst);
  }
  // Under the mutex: hands a payload of `size` bytes to the protocol
  // through input(), then tells the callbacks when messages became ready.
  template <typename Input>
  void InputToProtocol(std::size_t size, Input&& input);
  // Whether sent (or received) envelopes are logged as text. Asked
  // without the mutex: it runs the user's log filters.
  bool EnvelopeLogging(bool sent) const;
  // Adds the envelope's text to `log`, to be written once the mutex is
  // let go: no line is logged with it held, since a log sink is the
  // user's and may call this connection's getters.
  void LogEnvelope(std::span<const std::uint8_t> bytes, bool sent, logging::DeferredLog& log) const;
  // Takes up to `max` messages into `out` (under the mutex), logging and
  // counting them once per run; how many. `take(out, room)` appends up to
  // `room` of them and says how many (0: none left).
  template <typename Take, typename Out>
  std::size_t TakeRun(Take&& take, Out& out, std::size_t max, bool log_envelopes,
                      logging::DeferredLog& envelopes);
  void LogReceived(std::span<const std::uint8_t> bytes, bool log_envelope,
                   logging::DeferredLog& envelopes);
  void MarkEnded();
  // With `lock` (on the mutex) held: sends what the transport held back
  // from the batch just closed, letting the mutex go meanwhile (and
  // writing the lines in `envelopes` then); whether it did.
  bool SendHeldOutput(std::unique_lock<std::mutex>& lock, logging::DeferredLog& envelopes);
  void WakeShard() const {
    if (concurrency::WakeEvent* wake = wake_.load()) wake->Wake();
  }

  std::shared_ptr<logging::Logger> logger_;
  // Off unless its parameters name a prefix and both limits.
  replay::BinaryLogger protocol_log_;
  std::shared_ptr<InternalMetrics> connection_metrics_;
  InternalMetrics& manager_metrics_;
  bool is_server_;
  ConnectionManagerCallbacks& callbacks_;
  GlobalProtocolState& global_state_;
  // MonotonicMicros of the protocol's next update, kNoUpdate for none.
  // Written under mutex_; read without it by the network thread's every
  // pass, which must not wait while the dispatch thread takes a run.
  static constexpr std::int64_t kNoUpdate = INT64_MAX;
  std::atomic<std::int64_t> next_update_{kNoUpdate};
  std::atomic<concurrency::WakeEvent*> wake_{nullptr};
  // Blocks of received payloads the protocol finished with, for the next
  // copies (ReceivePayloadView). Before protocol_, which hands blocks to
  // it until it is gone; closed when the connection ends.
  ReceivedBlocks received_blocks_;
  qsl::unique_ptr<ConnectionProtocol> protocol_;
  qsl::unique_ptr<Transport> transport_;
  std::optional<std::uint64_t> shard_id_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  ProtocolInterface interface_;
  bool ended_ = false;
  // Messages offered to the protocol and not yet counted (guarded by
  // mutex_): they are counted with the next payload the protocol hands to
  // the transport, one add per payload instead of per message.
  std::uint64_t uncounted_egress_ = 0;
  // Payloads (and their bytes) sent inside open send scopes, not yet
  // counted (guarded by mutex_).
  std::uint32_t send_scope_depth_ = 0;
  std::uint64_t uncounted_payloads_ = 0;
  std::uint64_t uncounted_bytes_ = 0;
  std::atomic<bool> sent_recently_{false};
  ConnectionStatus status_;
  std::atomic<bool> shutdown_requested_{false};
};

}  // namespace quendalith::shunt::connection

#endif  // QUENDALITH_SHUNT_RUNTIME_CONNECTION_IMPL_H_
