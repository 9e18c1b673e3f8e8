// ConnectionManager: drives every connection of one shard from the
// transport request until it is forgotten: transport set-up, protocol
// negotiation, the connected phase with heartbeats, and the graceful
// shutdown in either direction. It reaches its transports only through
// its TransportConnector (a TCP shard's or a UDP session manager's), whose
// events it receives; all its work happens in those events on the shard's
// thread, the periodic part in InternalTick (the shard's tick).
//
// Client role: InitiateClientConnection queues a request for the next tick.
// Server role: a transport the manager did not ask for is an incoming
// connection; its negotiation request names a session token announced with
// ShardCoordinator::AnnounceServerConnection.
//
// Threads: InitiateClientConnection, AllowNewIncomingConnections,
// WaitForGracefulShutdown and the announcement run on any thread; the
// records, maps and counts belong to the shard's thread and have no lock.
// Time-outs and deadlines run on the (coarse) steady clock.
//
// A request goes to the connector when it carries the requested settings
// (the TCP connector those holding the TCP group, the datagram connector
// any other); a request the manager has no transport for fails with
// INVALID_ARGUMENT "unsupported transport".
#ifndef QUENDALITH_SHUNT_RUNTIME_CONNECTION_MANAGER_H_
#define QUENDALITH_SHUNT_RUNTIME_CONNECTION_MANAGER_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "foundations/address.h"
#include "foundations/basic_timeout.h"
#include "foundations/internal_metrics.h"
#include "foundations/logger.h"
#include "foundations/network_error_code.h"
#include "foundations/qsl_containers.h"
#include "foundations/qsl_memory.h"
#include "foundations/result.h"
#include "foundations/small_devector.h"
#include "foundations/string_hash.h"
#include "shunt/negotiation/negotiation_messages.h"
#include "shunt/negotiation/protocol_reconciliator.h"
#include "shunt/runtime/client_connection_parameters.h"
#include "shunt/runtime/connection_impl.h"
#include "shunt/runtime/simple_fragmenter.h"
#include "shunt/runtime/transport_connector.h"

namespace quendalith::shunt::connection {

// The state every connection core of a runtime shares. Nothing is shared
// yet (no trained compression); connections only pass it along.
class GlobalProtocolState {};

class ConnectionManager final : public TransportEvents {
 public:
  using Callbacks = ConnectionManagerCallbacks;
  class ShardCoordinator;

  // The owner's handle of one connection: a share of its core.
  class Connection {
   public:
    Connection() = default;
    explicit Connection(std::shared_ptr<ConnectionImpl> core) : core_(std::move(core)) {}
    Connection(Connection&&) noexcept = default;
    Connection& operator=(Connection&& other) noexcept {
      if (this != &other) {
        RequestShutdown();
        core_ = std::move(other.core_);
      }
      return *this;
    }
    // Asks for a graceful shutdown (LOCAL_SHUTDOWN) when holding a core.
    ~Connection() { RequestShutdown(); }

    void Flush();
    void SendRaw(std::span<const std::uint8_t> bytes, std::uint64_t stream, bool blocking);
    void SendRawBatch(std::span<const RawSend> messages, bool blocking);
    std::optional<qsl::small_devector<std::uint8_t>> ReceiveRaw();
    // Up to `max` messages appended to `out`, as repeated ReceiveRaw calls
    // would return them; the number appended.
    std::size_t ReceiveRawBatch(qsl::vector<qsl::small_devector<std::uint8_t>>& out,
                                std::size_t max);
    // As ReceiveRawBatch with views (see ConnectionImpl::ReceiveRawViews);
    // false when the connection's protocol keeps no views.
    bool ReceiveRawViews(qsl::vector<std::span<const std::uint8_t>>& out, std::size_t max);
    void ReleaseViews();
    // LOCAL_SHUTDOWN "connection shut down locally"; the manager acts on it
    // in its next tick. Nothing on an empty handle.
    void RequestShutdown();
    // The same with the caller's reason; the peer reads "CODE: message".
    void RequestShutdown(const ErrorT<ErrorCode>& reason);
    // Closes the transport without a shutdown message, as a lost peer
    // would (servers and tests). Any thread, once the connection is up.
    void AbortTransport();
    bool empty() const { return core_ == nullptr; }

   private:
    std::shared_ptr<ConnectionImpl> core_;
  };

  struct ConnectionCounts {
    std::uint64_t active = 0;       // kConnected
    std::uint64_t terminating = 0;  // kShuttingDown, kPeerShutdown, kFailedAwaitingTransport
    std::uint64_t negotiating = 0;  // kTransportPending, kNegotiating
    bool operator==(const ConnectionCounts&) const = default;
  };

  struct NegotiationData {
    std::optional<Timeout> deadline;  // server role
    bool failure_logged = false;      // server role
    qsl::unique_ptr<Transport> transport;  // server role, before a record takes it
    datagram::SimpleDefragmenter defragmenter;
    std::optional<qsl::vector<std::uint8_t>> message;

    qsl::string FormatLog(std::string_view text, const ErrorT<ErrorCode>* error = nullptr) const;
  };

  struct ConnectionData {
    enum class State : std::uint32_t {
      kTransportPending = 0,
      kNegotiating = 1,
      kConnected = 2,
      kShuttingDown = 3,
      kPeerShutdown = 4,
      kFailedAwaitingTransport = 5,
      kClosed = 6,
    };

    explicit ConnectionData(InternalMetrics& manager_metrics) : metrics(manager_metrics) {}

    // Negotiation (client and server role). SucceedNegotiation returns the
    // error of a protocol that cannot be built; the state is kept then.
    std::optional<ErrorT<ErrorCode>> SucceedNegotiation(ConnectionProtocolFactory& factory,
                                                        const ProtocolSettings& determined,
                                                        const InternalSettings& internal);
    void FailNegotiation(const ErrorT<ErrorCode>& error, bool graceful);
    // A shard thread never throws: a connection it ran out of memory for
    // is told PAYLOAD "out of memory" (the failure of its attempt, or its
    // disconnect), its transport is cancelled and the record closed.
    void FailOutOfMemory() noexcept;
    // Heartbeats and shutdown.
    void StartGracefulShutdown(const ErrorT<ErrorCode>& error);
    void StartShutdownWait(const ErrorT<ErrorCode>& error);
    void SendShutdownMessage();

    qsl::string FormatLog(std::string_view text, const ErrorT<ErrorCode>* error = nullptr) const;
    // Best effort: a line without memory to build it is dropped.
    void LogStatus(logging::Level level, std::string_view text,
                   const ErrorT<ErrorCode>* error = nullptr) const;
    // "(Net)" at Debug, "-->" when sent, "<--" when received.
    void LogControl(bool sent, std::string_view text) const;
    const ProtocolSettings& settings_or_empty() const;

    qsl::string session_token;
    std::optional<ProtocolSettings> settings;
    std::optional<WorkerConfiguration> worker_configuration;
    std::optional<BridgeConfiguration> bridge_configuration;
    qsl::unique_ptr<NegotiationData> negotiation;
    std::shared_ptr<ConnectionImpl> connection;
    InternalMetrics& metrics;
    std::optional<Timeout> deadline;
    std::optional<Timeout> repeat_timer;
    // kShuttingDown: armed while output waits for the peer, reset by each
    // byte the peer takes.
    std::optional<Timeout> stall_timer;
    std::uint64_t shutdown_bytes_delivered = 0;
    // kShuttingDown: armed once the peer has taken all our output, the
    // shutdown message included, while its answer is awaited.
    std::optional<Timeout> answer_timer;
    std::optional<ErrorT<ErrorCode>> shutdown_reason;
    State state = State::kTransportPending;
    qsl::vector<std::pair<std::uint64_t, qsl::small_devector<std::uint8_t>>> pending_payloads;
    std::uint64_t pending_payload_bytes = 0;
    bool is_server = false;
    std::uint32_t heartbeat_count = 0;
    std::uint64_t negotiation_resend_interval_ms = 500;
  };
  using State = ConnectionData::State;

  // Payloads a client keeps while waiting for the negotiation response: a
  // peer that sends more before answering fails the connection (PAYLOAD)
  // instead of growing the client without bound.
  static constexpr std::uint64_t kMaxPendingPayloadBytes = 16u << 20;
  static constexpr std::uint64_t kMaxPendingPayloads = 65536;

  struct NewConnection {
    ClientConnectionParameters parameters;
    netcore::Address address;
    qsl::unique_ptr<ConnectionData> connection_data;
  };

  // `reconciliator` only for a server. The manager owns `connector` and
  // becomes its events' receiver; without one every request fails
  // (unsupported transport). The references, and what the connector
  // drives, must outlive the manager.
  ConnectionManager(ConnectionProtocolFactory& protocol_factory,
                    const ProtocolReconciliator* reconciliator, ShardCoordinator& coordinator,
                    qsl::unique_ptr<TransportConnector> connector, logging::Logger& logger,
                    InternalMetrics& metrics);
  // Forgets every record without sending or reporting anything.
  ~ConnectionManager() override;
  ConnectionManager(const ConnectionManager&) = delete;
  ConnectionManager& operator=(const ConnectionManager&) = delete;

  // Queues a client connection for the next tick; any thread. The connect
  // deadline (`connection_timeout_ms`) starts now.
  Connection InitiateClientConnection(const netcore::Address& address,
                                      const ClientConnectionParameters& parameters,
                                      Callbacks& callbacks, std::shared_ptr<logging::Logger> logger,
                                      std::shared_ptr<InternalMetrics> connection_metrics,
                                      const BinaryLoggerParameters& protocol_log);

  // Server role: incoming transports get `timeout_ms` to negotiate; with
  // `allow` false (or 0 ms) they are refused.
  void AllowNewIncomingConnections(bool allow, std::uint64_t timeout_ms);

  // True once two whole ticks after the call found no local shutdown
  // pending; false when `timeout_ms` passes first.
  bool WaitForGracefulShutdown(std::uint64_t timeout_ms);

  std::uint64_t shard_id() const { return shard_id_; }
  const ConnectionCounts& counts() const { return counts_; }

  // TransportEvents, on the shard's thread.
  bool OnTransportConnected(const void* key) override;
  void OnIncomingTransport(qsl::unique_ptr<Transport> transport) override;
  bool OnTransportFailed(const void* key, const ErrorT<ErrorCode>& error) override;
  void OnTransportReceived(const void* key, std::span<const std::uint8_t> message,
                           std::uint64_t stream) override;
  void OnTransportReceivedOwned(const void* key, qsl::small_devector<std::uint8_t>&& message,
                                std::uint64_t stream) override;
  void OnTransportDisconnected(const void* key, const ErrorT<ErrorCode>& error) override;
  void OnTick() override { InternalTick(); }
  // A millisecond while any connection is being set up or shut down (their
  // checks run every tick); once all are connected, until the earliest
  // protocol update, heartbeat or heartbeat time-out, at most `longest_us`.
  std::uint64_t NextTickDelayMicros(std::uint64_t longest_us) override;

 private:
  // The event that ends the shard's wait; null when it has none and ticks
  // every interval anyway.
  concurrency::WakeEvent* shard_wake_event() const {
    return connector_ != nullptr ? connector_->wake_event() : nullptr;
  }
  void WakeShard() const {
    if (concurrency::WakeEvent* wake = shard_wake_event()) wake->Wake();
  }
  void InternalTick();
  void InternalHandleNewConnections();
  void HandleNewConnection(NewConnection& request);
  // One record's pass of the tick; throws std::bad_alloc, which fails the
  // record alone.
  void TickRecord(ConnectionData& record);
  void TickConnected(ConnectionData& record);
  void TickShuttingDown(ConnectionData& record);
  void UpdateCounts(ConnectionCounts& stored, const ConnectionCounts& fresh);

  void OnClientTransportSuccess(ConnectionData& record);
  void InternalSendNegotiationRequest(ConnectionData& record);
  void InternalReceiveNegotiationResponse(ConnectionData& record);
  // Server role; `record` may be null (an incoming transport not yet tied).
  void InternalReceiveNegotiationRequest(NegotiationData& negotiation, ConnectionData* record);
  void InternalSendNegotiationResponse(NegotiationData& negotiation, ConnectionData* record,
                                       Result<NegotiationResponse, ErrorCode> result);
  // Both receive events: `owned`, when given, holds `message`'s bytes and
  // may be taken over.
  void Receive(const void* key, std::span<const std::uint8_t> message,
               qsl::small_devector<std::uint8_t>* owned, std::uint64_t stream);
  // Receive for a transport with a record; throws std::bad_alloc.
  void ReceiveFor(ConnectionData& record, std::span<const std::uint8_t> message,
                  qsl::small_devector<std::uint8_t>* owned, std::uint64_t stream);
  // Exactly one of `record` and `negotiation` is given.
  void OnReceiveConnectionPayload(ConnectionData* record, NegotiationData* negotiation,
                                  qsl::small_devector<std::uint8_t>&& buffer,
                                  std::uint64_t stream);
  void OnReceiveControl(ConnectionData& record, const ConnectionMessage& message);

  ConnectionProtocolFactory& protocol_factory_;
  const ProtocolReconciliator* reconciliator_;
  ShardCoordinator& coordinator_;
  qsl::unique_ptr<TransportConnector> connector_;
  logging::Logger& logger_;
  InternalMetrics& metrics_;
  std::uint64_t shard_id_;
  ConnectionCounts counts_;
  std::atomic<std::uint64_t> incoming_negotiation_timeout_ms_{0};
  std::mutex shutdown_mutex_;
  std::condition_variable shutdown_cv_;
  bool shutdown_idle_ = false;
  qsl::unordered_map<const void*, qsl::unique_ptr<ConnectionData>> connections_;
  qsl::unordered_map<const void*, qsl::unique_ptr<NegotiationData>> negotiations_;
  std::mutex new_connections_mutex_;
  qsl::vector<NewConnection> new_connections_;
};

// One per runtime, shared by its managers: hands out shard ids and, for a
// server, holds the connections announced for a session token until their
// client appears.
class ConnectionManager::ShardCoordinator {
 public:
  ShardCoordinator(InternalMetrics& metrics, GlobalProtocolState& global_protocol_state)
      : metrics_(metrics), global_protocol_state_(global_protocol_state) {}
  ShardCoordinator(const ShardCoordinator&) = delete;
  ShardCoordinator& operator=(const ShardCoordinator&) = delete;

  // Server role: a connection for the client that will present
  // `session_token`. It waits up to `timeout_ms` for that client, which gets
  // `worker_configuration` with the negotiated settings. The session token
  // must be unique among waiting connections (INVALID_ARGUMENT otherwise).
  Result<ConnectionManager::Connection, ErrorCode> AnnounceServerConnection(
      const qsl::string& session_token, const WorkerConfiguration& worker_configuration,
      const BridgeConfiguration& bridge_configuration, Callbacks& callbacks,
      std::shared_ptr<logging::Logger> logger, std::shared_ptr<InternalMetrics> connection_metrics,
      std::uint64_t timeout_ms);

 private:
  friend class ConnectionManager;

  InternalMetrics& metrics_;
  GlobalProtocolState& global_protocol_state_;
  std::atomic<std::uint64_t> shard_count_{0};
  std::mutex mutex_;
  ConnectionCounts counts_;
  qsl::unordered_map<qsl::string, qsl::unique_ptr<ConnectionData>, qsl::string_hash, std::equal_to<>>
      pending_server_connections_;
};

}  // namespace quendalith::shunt::connection

#endif  // QUENDALITH_SHUNT_RUNTIME_CONNECTION_MANAGER_H_
