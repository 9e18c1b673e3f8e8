// SessionManager: the UDP sessions of one shard. It creates client sessions
// with random 64-bit ids, runs their establishment through the session layer
// of their security layer (insecure or DTLS), enforces the establishment
// deadline, reports establishment, failure, received payloads, the end of a
// session and every tick to one Callbacks receiver, sends application
// payloads that fit a session's MTU with the session header in front, and
// answers datagrams of unknown sessions (the server role: a new incoming
// session when allowed, otherwise an explicit rejection).
//
// Session life: created (CreateClientSession) -> establishing (after
// InitiateClientSession and the next Tick) -> established
// (OnEstablishmentSuccess) or failed (OnEstablishmentFailure, once) ->
// cleaned up (KillSession, next Tick: OnKill, then destroyed). A session
// killed before it was initiated is freed at the next Tick without any
// callback. OnKill is the last callback for a session.
//
// Threads: Tick, InputDatagram and InputRoutedDatagram run on one thread at
// a time (the shard's); every callback runs there, never under a session
// mutex. CreateClientSession, InitiateClientSession, KillSession, Send,
// GetOutboundApplicationPayloadMtu and AllowNewIncomingConnections may run
// on any thread. Send calls the datagram layer from the caller's thread.
// Lock order: manager mutex, then the coordinator's; session mutex, then
// the coordinator's.
//
// Hardening beyond the plain protocol: replies to strangers (rejections,
// truncation resets) are rate-limited per source host; in header-less mode
// and for insecure sessions (no authentication of the sender) a session
// never moves to another address and datagrams from other addresses are
// dropped; a pending server session ignores rejection trailers; the
// per-host rate-limit table is bounded.
#ifndef QUENDALITH_SHUNT_DATAGRAM_SESSION_MANAGER_H_
#define QUENDALITH_SHUNT_DATAGRAM_SESSION_MANAGER_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

#include "foundations/address.h"
#include "foundations/function.h"
#include "foundations/internal_metrics.h"
#include "foundations/logger.h"
#include "foundations/network_error_code.h"
#include "foundations/qsl_containers.h"
#include "foundations/qsl_memory.h"
#include "foundations/result.h"
#include "foundations/small_devector.h"
#include "foundations/wake_event.h"
#include "shunt/datagram/rate_limiter.h"
#include "shunt/datagram/session_data.h"
#include "shunt/datagram/session_header.h"
#include "shunt/datagram/session_impl.h"
#include "shunt/datagram/shard_coordinator.h"
#include "shunt/runtime/datagram_layer.h"
#include "shunt/runtime/session_manager_interface.h"

namespace quendalith::shunt::datagram {

class SessionManager final : public SessionManagerInterface {
 public:
  using Session = datagram::Session;
  using ShardCoordinator = datagram::ShardCoordinator;

  struct Parameters {
    // PEM server identity for the DTLS server context.
    std::optional<qsl::string> certificate;
    std::optional<qsl::string> private_key;
    // When set: no session header, one session of id 0, this layer.
    std::optional<SecurityLayer> header_less_security_layer;
    std::optional<std::uint64_t> shard_count;
    std::optional<std::uint64_t> shard_index;
    bool disable_id_truncation = false;
    // Server role only.
    std::optional<std::uint64_t> max_sessions;
    std::optional<std::uint64_t> max_sessions_per_peer;
    std::optional<double> max_new_sessions_per_second = 100000.0;
    std::optional<double> max_new_sessions_per_second_per_peer = 10000.0;
  };

  using Callbacks = SessionCallbacks;

  // Everything by reference must outlive the manager; the coordinator is
  // destroyed after all its managers.
  SessionManager(const Parameters& parameters, ShardCoordinator& coordinator,
                 DatagramLayer& datagram_layer, const logging::Logger& logger,
                 InternalMetrics& metrics);
  // Destroys every session without callbacks, removing them from the
  // coordinator.
  ~SessionManager() override;
  SessionManager(const SessionManager&) = delete;
  SessionManager& operator=(const SessionManager&) = delete;

  // Before the first Tick or datagram.
  void SetCallbacks(Callbacks& callbacks) override { callbacks_ = &callbacks; }

  // Never null. Errors (no layer, a layer that cannot be made) surface as
  // OnEstablishmentFailure once the session is initiated.
  Session* CreateClientSession(const netcore::Address& peer,
                               const std::optional<qsl::string>& trusted_certificate,
                               SecurityLayer security_layer, std::uint64_t timeout_ms) override;

  // SessionManagerInterface.
  void Tick() override;
  void InputDatagram(netcore::Address sender, ByteBuffer bytes) override;
  void InputRoutedDatagram(std::uint64_t session_id, netcore::Address sender,
                           ByteBuffer bytes) override;
  void InitiateClientSession(Session* session) override;
  void KillSession(Session* session) override;
  // Dropped unless established and without error, or when larger than the
  // session's payload MTU.
  void Send(Session* session, ByteBuffer payload) override;
  // The same for each payload; their datagrams leave in batches of at most
  // kDtlsSendChunk (DTLS) or kInsecureSendChunk (insecure).
  void SendBatch(Session* session, std::span<ByteBuffer> payloads) override;
  static constexpr std::size_t kDtlsSendChunk = 32;
  static constexpr std::size_t kInsecureSendChunk = 128;
  // 0 until established.
  std::uint64_t GetOutboundApplicationPayloadMtu(Session* session) override;
  qsl::string GetSessionIdString(const Session* session) const override;
  bool PeerPortUnreachable(const Session* session) const override;

  // Incoming sessions with this establishment time-out (ms), or none.
  void AllowNewIncomingConnections(bool allow, std::uint64_t timeout_ms) override;

  // Woken by the requests other threads make for the next tick.
  concurrency::WakeEvent* wake_event() override { return &wake_; }
  // At once for sessions to start or clean up, every millisecond while a
  // session establishes (handshake resends, its deadline), otherwise what
  // the callbacks' receiver asks for.
  std::uint64_t NextTickDelayMicros(std::uint64_t longest_us) override;

  bool header_less() const { return parameters_.header_less_security_layer.has_value(); }
  const Parameters& parameters() const { return parameters_; }
  DatagramLayer& datagram_layer() const { return datagram_layer_; }
  const logging::Logger& logger() const { return logger_; }
  // Datagrams dropped for being malformed or not belonging to a live
  // session at that address.
  std::uint64_t dropped_datagrams() const { return dropped_datagrams_.load(); }
  // Sessions in the table (established, establishing or failed).
  std::size_t session_count() const { return sessions_.size(); }
  std::size_t peer_bucket_count() const { return peer_buckets_.size(); }
  // Created sessions not yet initiated (nor freed after a kill).
  std::size_t created_count() {
    std::lock_guard lock(mutex_);
    return created_.size();
  }

 private:
  struct SessionEvents {
    BufferList received;
    BufferList outgoing;
    netcore::Address send_address;
    bool newly_established = false;
    std::optional<ErrorT<ErrorCode>> error;
  };
  using SessionPtr = qsl::unique_ptr<Session>;

  // The token the coordinator's association call asks for.
  static passkey<SessionManager> Key() { return {}; }

  // With the session's mutex held.
  bool PeerPortUnreachableLocked(const Session& session) const;
  // Under the session's mutex: CheckEstablished, then the deadline.
  void CheckEstablishedLocked(Session& session, bool check_deadline, SessionEvents& events);
  void InternalTickSession(Session& session);
  void InternalDispatchEvents(Session& session, SessionEvents& events);
  void InternalHandlePayload(std::uint64_t id, const SessionHeader& header,
                             const netcore::Address& source, ByteBuffer&& payload);
  void InternalUpdatePeerAddress(Session& session, const netcore::Address& address);
  bool MigrationAllowed(const Session& session) const;

  // Server role.
  Session* InternalResetNextServerForNewClient(std::uint64_t id, SecurityLayer layer,
                                               const netcore::Address& source);
  void InternalHandleNextServerVerificationStep(SecurityLayer layer, bool produced_datagrams);
  void Refuse(const netcore::Address& source, std::uint64_t id, std::string_view reason);
  void SendExplicitRejection(const netcore::Address& address, std::uint64_t id,
                             std::string_view reason);
  void SendSessionDatagrams(const std::optional<SessionHeader>& header,
                            const netcore::Address& address, BufferList& datagrams);

  std::uint64_t NextClientId(bool& failed);
  // Under the manager's mutex: moves the initiated sessions of `created_`
  // into the table (or among the conflicts) and the killed ones out. Out
  // of memory, what it could not take stays for the next tick, whole.
  void TakeInitiatedSessions(std::uint64_t now, qsl::vector<Session*>& conflicting,
                             qsl::vector<SessionPtr>& abandoned);
  // A line lost for want of memory is not worth failing the caller for.
  void LogWithoutMemory(logging::Level level, std::uint64_t id, std::string_view message) const;
  void Log(logging::Level level, std::uint64_t id, std::string_view message,
           const std::optional<ErrorT<ErrorCode>>& error = std::nullopt) const;

  const Parameters parameters_;
  ShardCoordinator& coordinator_;
  DatagramLayer& datagram_layer_;
  const logging::Logger& logger_;
  InternalMetrics& metrics_;
  Callbacks* callbacks_ = nullptr;
  std::array<qsl::unique_ptr<SessionFactory>, 2> factories_;
  std::atomic<std::uint64_t> incoming_timeout_ms_{0};
  qsl::unordered_map<std::uint64_t, SessionPtr> sessions_;
  qsl::vector<SessionPtr> conflicts_;
  std::array<SessionPtr, 2> pending_servers_;
  TokenBucket global_bucket_;
  BucketTable peer_buckets_;
  std::mutex mutex_;
  qsl::vector<SessionPtr> created_;
  std::atomic<std::uint64_t> dropped_datagrams_{0};
  // The input thread's empty payload list with room, handed to a session
  // whose payloads were just taken.
  BufferList spare_received_;
  concurrency::WakeEvent wake_;
};

}  // namespace quendalith::shunt::datagram

#endif  // QUENDALITH_SHUNT_DATAGRAM_SESSION_MANAGER_H_
