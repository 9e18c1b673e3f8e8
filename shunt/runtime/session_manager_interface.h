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

#include <cstdint>
#include <optional>
#include <span>

#include "foundations/address.h"
#include "foundations/qsl_containers.h"
#include "foundations/small_devector.h"

namespace quendalith::shunt::datagram {

class Session;

class SessionManagerInterface {
 public:
  virtual ~SessionManagerInterface() = default;

  // One pass of the session machinery, then the owner's tick, then the
  // datagram layer's flush. On the shard's thread.
  virtual void Tick() = 0;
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
  // 0 before the session's security layer exists.
  virtual std::uint64_t GetOutboundApplicationPayloadMtu(Session* session) = 0;
  // "session" and, for a non-zero id, a blank and 16 lower-case hex digits.
  virtual qsl::string GetSessionIdString(const Session* session) const = 0;
};

// Routes datagrams among the session managers of several UDP shards.
class ShardCoordinatorInterface {
 public:
  virtual ~ShardCoordinatorInterface() = default;
  // The session id a datagram belongs to, or nothing when no session claims it.
  virtual std::optional<std::uint64_t> RouteIncomingDatagram(
      const netcore::Address& sender, std::span<const std::uint8_t> bytes) = 0;
};

}  // namespace quendalith::shunt::datagram

#endif  // QUENDALITH_SHUNT_RUNTIME_SESSION_MANAGER_INTERFACE_H_
