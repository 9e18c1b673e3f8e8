// The bridge session: one worker's session with a bridge of the runtime,
// carried by one message transport.
//
// Client role (what the library uses): Connect, then
// WaitForWorkerInitialConfiguration, which receives the bridge's first
// message (it must carry the worker configuration with the component delta
// settings), answers it with the worker-ready message carrying the session
// token and returns it; then Send (writer thread) and Recv (reader thread)
// run concurrently, Shutdown from any thread.
//
// Between the callers and the transport the session
//  - delta-encodes outgoing component updates and decodes incoming ones with
//    one pair of caches per transport, as the initial configuration says;
//    when the runtime removes an entity both caches forget it (the bridge
//    forgets it at the same point), so neither grows with every entity ever
//    updated;
//  - refuses outgoing messages that use its own members (worker_ready,
//    last_msg_to_old_bridge) and consumes incoming ones it handles itself;
//  - counts bytes ("connection_egress_bytes", "connection_ingress_bytes"),
//    records every message in the protocol log and renders messages into
//    the logger ("-->"/"<--" with "(Net)") only when those lines are wanted;
//    both show the worker-ready message's session token as "<redacted>"
//    (the protocol log as a worker-ready envelope holding those bytes).
//
// Server role (test bridges): Listen, Accept, WaitForWorkerReady, then Send
// and Recv. A ToWorker sent with configuration_update enables the server's
// caches from it.
//
// Threads and locks: `mutex_` (the connection mutex) guards `instance_`,
// `new_instance_`, the migration record and `migration_result_`; an
// Instance's mutex serialises sends on its transport, held across delta
// encoding and the transport's Send so the send cache sees updates in wire
// order. Lock order: connection mutex, then an instance's mutex (Send takes
// the instance's before releasing the connection mutex), or the connection
// mutex then `migration_complete_`'s. Shutdown never takes an instance's
// mutex, so it can interrupt a blocked send. Only the receiving thread
// replaces `instance_`, so Recv reads it without the lock.
//
// Instances are shared: a switch of bridges never frees an instance that a
// send still uses.
//
// Migration (client role, connection_migration.cc): a change_bridge message
// starts a thread (third affinity mask) that resolves and connects a second
// transport from the same factory within `timeout_ms`; from then on sends go
// to the new bridge (with fresh caches), the old bridge gets
// last_msg_to_old_bridge (42 00) on each of its streams, and once its
// last_msg_from_old_bridge has arrived on every stream the receiving side
// switches. A failed migration, or a migration message the session refuses
// (a second change_bridge, a port above 65535, a last message out of turn),
// ends the session: every later Send and Recv returns the first such error.
#ifndef QUENDALITH_SHUNT_LEGACY_CONNECTION_H_
#define QUENDALITH_SHUNT_LEGACY_CONNECTION_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

#include "foundations/basic_timeout.h"
#include "foundations/flag.h"
#include "foundations/internal_metrics.h"
#include "foundations/logger.h"
#include "protocol/gen/to_worker.pbio.h"
#include "shunt/legacy/transport.h"
#include "shunt/negotiation/binary_logger.h"
#include "shunt/negotiation/diff_cache.h"
#include "shunt/negotiation/protocol_settings.h"
#include "shunt/runtime/raw_send.h"

namespace quendalith::shunt::legacy {

enum class ConnectionType : std::uint32_t { kClient = 0, kServer = 1 };

struct ConnectionParameters {
  ConnectionType connection_type = ConnectionType::kClient;
  // On migration, connect to the new bridge's external host.
  bool use_external_host = false;
  // Time budget of one migration.
  std::uint64_t timeout_ms = 5000;
};

// What a receive hands to the caller.
struct Message {
  bool eof = false;  // server role only
  qsl::vector<std::uint8_t> payload;
};

// The serialised FromWorker holding only an empty last_msg_to_old_bridge
// (42 00), built once per process.
const qsl::vector<std::uint8_t>& KLastMsgToOldBridge();

using TransportFactory = qsl::function<qsl::unique_ptr<transport::Transport>()>;
using Status = Result<result_detail::PlaceholderT, ErrorCode>;

// The delta settings of a first message (serialised ToWorker). PAYLOAD
// "couldn't parse ToWorker message" or "missing configuration update".
[[nodiscard]] Result<ProtocolSettings_DeltaEncoding, ErrorCode> ParseInitialConfiguration(
    std::span<const std::uint8_t> bytes);

class Connection {
 public:
  // One transport with the caches that belong to it.
  struct Instance {
    Instance(InternalMetrics& metrics, qsl::unique_ptr<transport::Transport> transport)
        : transport(std::move(transport)), caches(metrics) {}
    [[nodiscard]] Status SetupAndEnableCaches(const ProtocolSettings_DeltaEncoding& settings);

    std::mutex mutex;
    qsl::unique_ptr<transport::Transport> transport;
    protocol::DeltaEncodingCaches caches;
  };

  // Calls `factory` once for the first transport. `logger` and `metrics`
  // must outlive the connection.
  Connection(const ConnectionParameters& parameters, const ThreadAffinityParameters& affinity,
             const logging::Logger& logger, InternalMetrics& metrics,
             const BinaryLoggerParameters& binary_logger, TransportFactory factory);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Client role.
  [[nodiscard]] Status Connect(const netcore::Address& address, std::uint64_t timeout_ms);
  // `token` may be null (worker_ready then carries no session).
  [[nodiscard]] Result<Message, ErrorCode> WaitForWorkerInitialConfiguration(
      const std::uint8_t* token, std::uint64_t token_length, std::uint64_t timeout_ms);

  // Server role: accept one worker, then take its worker-ready message and
  // return the session token it carries (absent without a session).
  [[nodiscard]] Status Listen(const netcore::Address& address);
  [[nodiscard]] Status Accept(std::uint64_t timeout_ms);
  [[nodiscard]] Result<std::optional<qsl::vector<std::uint8_t>>, ErrorCode> WaitForWorkerReady();
  // Server role, playing the old bridge of a migration: from now on the
  // worker's last_msg_to_old_bridge messages are counted, and Recv returns
  // EOF once one has come on every stream. The caller sends change_bridge
  // itself, and last_msg_from_old_bridge after that EOF.
  [[nodiscard]] Status BeginMigrationAsOldBridge();

  [[nodiscard]] Status Send(const std::uint8_t* data, std::uint64_t length, std::uint64_t stream);
  // The messages in order, as Send each, under one take of the locks.
  // Stops at the first failure, which it returns. (Not a transport run:
  // the sending thread's own socket writes made the C API path slower than
  // leaving them to the TCP writer thread, which gathers across batches.)
  [[nodiscard]] Status SendBatch(std::span<const RawSend> messages);
  [[nodiscard]] Result<Message, ErrorCode> Recv();
  void Shutdown();
  // Caps how long a later Shutdown may wait for the peer at what is left of
  // `deadline` (none: the transport's own budget).
  void LimitShutdown(std::optional<Timeout> deadline);

  // Tests: the current instance (caches, transport).
  std::shared_ptr<Instance> current_instance() const;

 private:
  struct Migration {
    transport::Transport* connecting_transport = nullptr;
    std::uint64_t last_messages_received = 0;
  };

  // Migration steps (connection_migration.cc).
  [[nodiscard]] Status ClientInitiateMigration(
      const pbio_temporary::quendalith::protocol::ChangeBridge& change);
  void MigrationThread(qsl::string host, std::uint16_t port);
  void FailMigration(ErrorT<ErrorCode> error);
  static void ShutDownTransport(transport::Transport& transport) noexcept;
  // Stores the session's first failure (connection mutex held); returns
  // `error`.
  Status FailSessionLocked(ErrorT<ErrorCode> error);
  // Counts one last_msg_from_old_bridge; switches bridges after the last.
  [[nodiscard]] Status CountLastMessageFromOldBridge();
  // Under mutex_; logs nothing (the caller logs a refusal once it is let go).
  [[nodiscard]] Status CountLastMessageFromOldBridgeLocked();

  // Send and SendBatch.
  [[nodiscard]] Status SendMessages(std::span<const RawSend> messages);
  bool IsClient() const { return parameters_.connection_type == ConnectionType::kClient; }
  ErrorT<ErrorCode> LogError(ErrorT<ErrorCode> error) const;
  // `worker_ready`: the message is the worker-ready envelope, recorded in
  // the protocol log with its session token replaced by "<redacted>".
  [[nodiscard]] Status SendInternal(transport::Transport& transport, const std::uint8_t* data,
                                    std::uint64_t length, std::uint64_t stream,
                                    bool worker_ready = false);
  [[nodiscard]] Result<transport::Message, ErrorCode> RecvInternal(transport::Transport& transport,
                                                                   bool worker_ready = false);
  [[nodiscard]] Result<std::optional<qsl::vector<std::uint8_t>>, ErrorCode> ProcessOutgoingMessage(
      Instance& instance, const std::uint8_t* data, std::uint64_t length);
  [[nodiscard]] Result<std::optional<qsl::vector<std::uint8_t>>, ErrorCode>
  ProcessOutgoingMessageClient(Instance& instance, std::span<const std::uint8_t> bytes);
  [[nodiscard]] Result<std::optional<qsl::vector<std::uint8_t>>, ErrorCode>
  ProcessOutgoingMessageServer(Instance& instance, std::span<const std::uint8_t> bytes);
  [[nodiscard]] Result<std::optional<Message>, ErrorCode> ProcessIncomingMessageClient(
      transport::Message&& message);
  [[nodiscard]] Result<std::optional<Message>, ErrorCode> ProcessIncomingMessageServer(
      transport::Message&& message);
  void LogSentMessage(std::span<const std::uint8_t> bytes, logging::Level level) const;
  void LogReceivedMessage(std::span<const std::uint8_t> bytes, logging::Level level) const;
  bool MigrationFailed() const { return migration_failed_.load(); }
  ErrorT<ErrorCode> MigrationError() const;

  const ConnectionParameters parameters_;
  const ThreadAffinityParameters thread_affinity_;
  const logging::Logger& logger_;
  replay::BinaryLogger binary_logger_;
  InternalMetrics& metrics_;
  TransportFactory transport_factory_;
  std::optional<ProtocolSettings_DeltaEncoding> delta_encoding_;
  mutable std::mutex mutex_;
  concurrency::flag migration_complete_;
  std::optional<std::thread> migration_thread_;
  qsl::unique_ptr<Migration> migration_;
  std::shared_ptr<Instance> instance_;
  std::shared_ptr<Instance> new_instance_;
  std::atomic<bool> migration_failed_{false};
  Status migration_result_;
  bool eof_received_ = false;
  bool shut_down_ = false;  // client role; under `mutex_`
};

}  // namespace quendalith::shunt::legacy

#endif  // QUENDALITH_SHUNT_LEGACY_CONNECTION_H_
