// What the runtime's UDP pieces need of the datagram stack's session
// machinery: the datagram transport drives one session through it, and the
// socket drivers tick a session manager and feed it datagrams. The datagram
// stack's SessionManager and its ShardCoordinator implement these; the
// runtime never sees more of them.
//
// Sessions are owned by their session manager; a Session pointer is only an
// identity here (never dereferenced by the runtime).
#ifndef QUENDALITH_SHUNT_RUNTIME_SESSION_MANAGER_INTERFACE_H_
#define QUENDALITH_SHUNT_RUNTIME_SESSION_MANAGER_INTERFACE_H_

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>

#include "foundations/address.h"
#include "foundations/internal_metrics.h"
#include "foundations/logger.h"
#include "foundations/network_error_code.h"
#include "foundations/qsl_containers.h"
#include "foundations/qsl_memory.h"
#include "foundations/result.h"
#include "foundations/security_layer.h"
#include "foundations/small_devector.h"
#include "foundations/wake_event.h"
#include "shunt/runtime/datagram_layer.h"

namespace quendalith::shunt::datagram {

class Session;

// The receiver of a session manager's events (the shard's connection
// manager); every call on the shard's thread.
class SessionCallbacks {
 public:
  virtual ~SessionCallbacks() = default;
  virtual void OnEstablishmentSuccess(Session* session) = 0;
  // `session` is null when a server session could not be made at all.
  virtual void OnEstablishmentFailure(Session* session, const ErrorT<ErrorCode>& error) = 0;
  virtual void OnReceiveApplicationPayload(Session* session,
                                           qsl::small_devector<std::uint8_t>&& payload) = 0;
  virtual void OnKill(Session* session) = 0;
  virtual void OnTick() = 0;
  // How long the shard may wait before its next tick, in microseconds, at
  // most `longest_us`. By default a tick every millisecond.
  virtual std::uint64_t NextTickDelayMicros(std::uint64_t longest_us) {
    return std::min<std::uint64_t>(longest_us, 1000);
  }
};

class SessionManagerInterface {
 public:
  virtual ~SessionManagerInterface() = default;

  // Before the first tick or datagram.
  virtual void SetCallbacks(SessionCallbacks& callbacks) = 0;
  // A client session owned by the manager, established after
  // InitiateClientSession; the outcome comes through the callbacks.
  virtual Session* CreateClientSession(const netcore::Address& peer,
                                       const std::optional<qsl::string>& trusted_certificate,
                                       SecurityLayer security_layer, std::uint64_t timeout_ms) = 0;
  // Server role: incoming sessions with this establishment time-out, or none.
  virtual void AllowNewIncomingConnections(bool allow, std::uint64_t timeout_ms) = 0;

  // One pass of the session machinery, then the owner's tick, then the
  // datagram layer's flush. On the shard's thread.
  virtual void Tick() = 0;
  // Waiting between ticks. A manager with a wake event Wakes it whenever
  // its next tick has work that NextTickDelayMicros did not promise (a
  // request from another thread, an earlier deadline), so that its driver
  // may wait for datagrams until the next deadline instead of ticking
  // every interval. Without one (null) the driver ticks every interval.
  virtual concurrency::WakeEvent* wake_event() { return nullptr; }
  // On the shard's thread, after a tick: how long the next may wait
  // (microseconds, at most `longest_us`).
  virtual std::uint64_t NextTickDelayMicros(std::uint64_t longest_us) {
    return std::min<std::uint64_t>(longest_us, 1000);
  }
  // A datagram read straight from the socket (single-shard driver).
  virtual void InputDatagram(netcore::Address sender, qsl::small_devector<std::uint8_t> bytes) = 0;
  // A datagram already routed to this shard (sharded driver).
  virtual void InputRoutedDatagram(std::uint64_t session_id, netcore::Address sender,
                                   qsl::small_devector<std::uint8_t> bytes) = 0;

  // Requests for the shard thread's next tick; safe from any thread.
  virtual void InitiateClientSession(Session* session) = 0;
  virtual void KillSession(Session* session) = 0;
  // One application payload; dropped unless the session is established.
  virtual void Send(Session* session, qsl::small_devector<std::uint8_t> payload) = 0;
  // Several payloads, in order, as Send would take them one by one; a
  // manager may hand their datagrams to the layer as one batch. The
  // payloads are moved from.
  virtual void SendBatch(Session* session, std::span<qsl::small_devector<std::uint8_t>> payloads) {
    for (auto& payload : payloads) Send(session, std::move(payload));
  }
  // 0 before the session's security layer exists.
  virtual std::uint64_t GetOutboundApplicationPayloadMtu(Session* session) = 0;
  // "session" and, for a non-zero id, a blank and 16 lower-case hex digits.
  virtual qsl::string GetSessionIdString(const Session* session) const = 0;
  // A client session's: whether the system reported, since it began, that
  // nothing listens at its peer's port (see DatagramLayer). Any thread.
  virtual bool PeerPortUnreachable(const Session* /*session*/) const { return false; }
};

// Routes datagrams among the session managers of several UDP shards.
class ShardCoordinatorInterface {
 public:
  virtual ~ShardCoordinatorInterface() = default;
  // The session id a datagram belongs to, or nothing when no session claims it.
  virtual std::optional<std::uint64_t> RouteIncomingDatagram(
      const netcore::Address& sender, std::span<const std::uint8_t> bytes) = 0;
};

// Builds the datagram stack's pieces for the runtime, which cannot name
// them (the stack builds on the runtime).
class SessionStackFactory {
 public:
  virtual ~SessionStackFactory() = default;
  virtual qsl::unique_ptr<ShardCoordinatorInterface> CreateShardCoordinator(
      DatagramLayer& layer, const logging::Logger& logger, InternalMetrics& metrics) = 0;
  // Session ids of shard `shard_index` are that index modulo `shard_count`.
  virtual qsl::unique_ptr<SessionManagerInterface> CreateSessionManager(
      std::uint64_t shard_count, std::uint64_t shard_index, ShardCoordinatorInterface& coordinator,
      DatagramLayer& layer, const logging::Logger& logger, InternalMetrics& metrics) = 0;
};

}  // namespace quendalith::shunt::datagram

#endif  // QUENDALITH_SHUNT_RUNTIME_SESSION_MANAGER_INTERFACE_H_
