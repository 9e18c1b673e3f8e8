// ShardCoordinator: what the session managers of all shards of one UDP
// socket share. It knows which sessions are associated with each peer
// address, counts them, decides which session id a received datagram
// belongs to (the runtime then hands it to shard id mod shard count), and
// runs the id-truncation protocol:
//  - a session alone at its peer address asks for no id bytes at all;
//    otherwise for just enough low-order id bytes (1, 2, else all 8) to
//    differ from every other session at that address;
//  - a truncated id that matches no session or several of the source's
//    sessions is answered with the 9-byte truncation-reset request, after
//    which the peer sends full ids to this address;
//  - a received reset request (full id 0) raises the peer-requested id
//    length of the source's sessions.
// Replies to strangers go through a per-host rate limit (reflection).
//
// Threads: routing on the socket's reading thread, associations on the
// shards' threads. The address table is guarded by the mutex; routing a
// full id takes no lock. Sessions are only touched under the mutex, so a
// shard cannot free one while routing looks at it (a session leaves the
// table before it is destroyed). The mutex is taken after session and
// manager locks, never before them.
#ifndef QUENDALITH_SHUNT_DATAGRAM_SHARD_COORDINATOR_H_
#define QUENDALITH_SHUNT_DATAGRAM_SHARD_COORDINATOR_H_

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>

#include "foundations/address.h"
#include "foundations/internal_metrics.h"
#include "foundations/logger.h"
#include "foundations/passkey.h"
#include "foundations/qsl_containers.h"
#include "shunt/datagram/rate_limiter.h"
#include "shunt/datagram/session_header.h"
#include "shunt/runtime/datagram_layer.h"
#include "shunt/runtime/session_manager_interface.h"

namespace quendalith::shunt::datagram {

class Session;
class SessionManager;

namespace detail {
// The id length a session with `id` must ask for so that its peer's
// truncated ids tell it apart from `others` (ids of the other sessions at
// the same address; equal ids are skipped).
SessionHeader::IdLength RequestedIdLength(std::uint64_t id, std::span<const std::uint64_t> others);
}  // namespace detail

class ShardCoordinator final : public ShardCoordinatorInterface {
 public:
  struct PeerData {
    qsl::vector<Session*> sessions;
    // Recomputes the own requested id length of every session of the set
    // (the whole id for each when there is no memory to compare them).
    void RecalculateIdLengths() const noexcept;
  };

  ShardCoordinator(DatagramLayer& datagram_layer, const logging::Logger& logger,
                   InternalMetrics& metrics);
  ShardCoordinator(const ShardCoordinator&) = delete;
  ShardCoordinator& operator=(const ShardCoordinator&) = delete;

  std::uint64_t GetSessionCount() const { return session_count_.load(); }
  qsl::vector<Session*> GetSessionsForPeerAddress(const netcore::Address& address) const;
  std::uint64_t GetPeerSessionCount(const netcore::Address& address) const;

  // Moves `session` from `old_address` (none: not associated) to
  // `new_address` (none: dissociate). Throws std::bad_alloc only with a
  // new address, which the session is then not associated with; leaving
  // one never throws.
  void AssociateSessionWithPeerAddress(passkey<SessionManager>, Session* session,
                                       const std::optional<netcore::Address>& old_address,
                                       const std::optional<netcore::Address>& new_address);

  // The full id for a header from `source`: a full id as it is; a
  // truncated one only when exactly one session of the source matches.
  std::optional<std::uint64_t> ResolveIdFromHeader(const SessionHeader& header,
                                                   const netcore::Address& source) const;

  // The session id the datagram belongs to; nothing when it was handled
  // here (reset request) or is to be dropped.
  std::optional<std::uint64_t> RouteIncomingDatagram(const netcore::Address& source,
                                                     std::span<const std::uint8_t> bytes) override;

  // Whether a reply to this stranger may go out now (rate limit).
  bool AllowReply(const netcore::Address& destination);

  // Datagrams this coordinator dropped (unparseable headers).
  std::uint64_t dropped_datagrams() const { return dropped_datagrams_.load(); }

 private:
  // With the mutex held.
  std::optional<std::uint64_t> ResolveLocked(const SessionHeader& header,
                                             const netcore::Address& source) const;

  DatagramLayer& datagram_layer_;
  const logging::Logger& logger_;
  InternalMetrics& metrics_;
  mutable std::mutex mutex_;
  qsl::unordered_map<netcore::Address, PeerData> peers_;
  std::atomic<std::uint64_t> session_count_{0};
  std::atomic<std::uint64_t> dropped_datagrams_{0};
  ReplyLimiter reply_limiter_;
};

}  // namespace quendalith::shunt::datagram

#endif  // QUENDALITH_SHUNT_DATAGRAM_SHARD_COORDINATOR_H_
