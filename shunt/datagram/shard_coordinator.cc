/*
 * Keeps a table from peer address to the sessions there and uses it to turn the id in a datagram
 * header into a full session id. AssociateSessionWithPeerAddress is the one place that changes the
 * table, and each change makes the sessions left at that address recompute the id length they ask
 * for. RouteIncomingDatagram parses the header, resolves the id and either returns it or finishes
 * the datagram itself: by raising id lengths, by asking for full ids, or by dropping it.
 */
#include "shunt/datagram/shard_coordinator.h"

#include <algorithm>
#include <bit>
#include <new>

#include "foundations/deferred_log.h"
#include "shunt/datagram/session_clock.h"
#include "shunt/datagram/session_data.h"
#include "shunt/datagram/session_metrics.h"

namespace quendalith::shunt::datagram {

namespace detail {

// The nearest neighbour decides: the other id that shares the longest run of low bits with this
// one sets how many bits are needed.
SessionHeader::IdLength RequestedIdLength(std::uint64_t id,
                                          std::span<const std::uint64_t> others) {
  bool alone = true;
  int equal_bits = -1;
  for (std::uint64_t other : others) {
    // An equal id would XOR to 0, whose 64 trailing zeros would force the full length although no
    // length can separate equal ids.
    if (other == id) continue;
    alone = false;
    // XOR leaves a one wherever the ids differ, so its trailing zeros count the equal low bits.
    equal_bits = std::max(equal_bits, std::countr_zero(id ^ other));
  }
  // Alone (or only beside sessions of the same id): the address is enough.
  if (alone) return SessionHeader::IdLength::kNone;
  // One bit beyond the equal ones is needed, rounded up to whole bytes. Ids 0x100 and 0x000 share
  // 8 low bits, giving (8 + 1 + 7) / 8 = 2 bytes; 16 shared bits give 3, for which there is no
  // length, so the full id is used.
  const int bytes = (equal_bits + 1 + 7) / 8;
  if (bytes == 1) return SessionHeader::IdLength::k8;
  if (bytes == 2) return SessionHeader::IdLength::k16;
  return SessionHeader::IdLength::k64;
}

}  // namespace detail

void ShardCoordinator::PeerData::RecalculateIdLengths() const noexcept {
  qsl::vector<std::uint64_t> ids;
  try {
    // The only allocation here. With the room reserved, the push_back calls below cannot throw,
    // which noexcept depends on.
    ids.reserve(sessions.size());
  } catch (const std::bad_alloc&) {
    // Runs when a session leaves too, in destructors: without memory each
    // session asks for its whole id, which is never ambiguous.
    for (Session* s : sessions) s->set_own_requested_id_length(SessionHeader::IdLength::k64);
    return;
  }
  for (const Session* s : sessions) ids.push_back(s->id());
  for (Session* s : sessions) {
    s->set_own_requested_id_length(
        sessions.size() == 1 ? SessionHeader::IdLength::kNone
                             : detail::RequestedIdLength(s->id(), ids));
  }
}

ShardCoordinator::ShardCoordinator(DatagramLayer& datagram_layer, const logging::Logger& logger,
                                   InternalMetrics& metrics)
    : datagram_layer_(datagram_layer), logger_(logger), metrics_(metrics) {}

// Returns a copy of the pointers taken under the mutex. The lock is gone on return, so it no
// longer keeps the sessions alive.
qsl::vector<Session*> ShardCoordinator::GetSessionsForPeerAddress(
    const netcore::Address& address) const {
  std::lock_guard lock(mutex_);
  auto it = peers_.find(address);
  if (it == peers_.end()) return {};
  return it->second.sessions;
}

std::uint64_t ShardCoordinator::GetPeerSessionCount(const netcore::Address& address) const {
  std::lock_guard lock(mutex_);
  auto it = peers_.find(address);
  return it == peers_.end() ? 0 : it->second.sessions.size();
}

// Removal and insertion happen under one lock, so routing never sees a half-made move. The
// lock-free session count can dip meanwhile: moving a lone session takes it from 1 to 0 and back.
void ShardCoordinator::AssociateSessionWithPeerAddress(
    passkey<SessionManager>, Session* session, const std::optional<netcore::Address>& old_address,
    const std::optional<netcore::Address>& new_address) {
  std::lock_guard lock(mutex_);
  if (old_address.has_value()) {
    auto it = peers_.find(*old_address);
    if (it != peers_.end()) {
      auto& set = it->second.sessions;
      auto found = std::find(set.begin(), set.end(), session);
      if (found != set.end()) {
        set.erase(found);
        // Lowered only when the session was really listed, so a stale old address leaves the count
        // right.
        session_count_.fetch_sub(1);
        if (set.empty()) {
          peers_.erase(it);
        } else {
          it->second.RecalculateIdLengths();
        }
      }
    }
  }
  if (new_address.has_value()) {
    // Out of memory the session is not associated and no empty entry stays.
    const auto it = peers_.try_emplace(*new_address).first;
    try {
      it->second.sessions.push_back(session);
    } catch (const std::bad_alloc&) {
      // The set can be empty only if try_emplace has just made it, since a departure erases an
      // entry it empties.
      if (it->second.sessions.empty()) peers_.erase(it);
      throw;
    }
    it->second.RecalculateIdLengths();
    session_count_.fetch_add(1);
  }
}

std::optional<std::uint64_t> ShardCoordinator::ResolveLocked(
    const SessionHeader& header, const netcore::Address& source) const {
  const auto length = header.id_length();
  if (length == SessionHeader::IdLength::k64) return header.id_value();
  auto it = peers_.find(source);
  if (it == peers_.end()) return std::nullopt;
  // With no id bytes the mask is 0 and every session of the source matches, so a lone session is
  // found and two are ambiguous. With one byte 0x11, sessions 0x1110 and 0x2211 resolve to 0x2211.
  const std::uint64_t mask = length == SessionHeader::IdLength::kNone ? 0
                             : length == SessionHeader::IdLength::k8  ? 0xFF
                                                                      : 0xFFFF;
  std::optional<std::uint64_t> match;
  for (const Session* s : it->second.sessions) {
    if ((s->id() & mask) != (header.id_value() & mask)) continue;
    if (match.has_value()) return std::nullopt;  // ambiguous
    match = s->id();
  }
  return match;
}

std::optional<std::uint64_t> ShardCoordinator::ResolveIdFromHeader(
    const SessionHeader& header, const netcore::Address& source) const {
  if (header.id_length() == SessionHeader::IdLength::k64) return header.id_value();
  std::lock_guard lock(mutex_);
  return ResolveLocked(header, source);
}

std::optional<std::uint64_t> ShardCoordinator::RouteIncomingDatagram(
    const netcore::Address& source, std::span<const std::uint8_t> bytes) {
  auto header = wire::deserialize<SessionHeader>(bytes);
  if (!header.ok()) {
    dropped_datagrams_.fetch_add(1, std::memory_order_relaxed);
    return std::nullopt;
  }
  std::optional<std::uint64_t> id = ResolveIdFromHeader(*header, source);
  // A full id is passed on without a table lookup, so the caller may get an id that no session
  // has.
  if (id.has_value() && *id != 0) return id;
  if (id.has_value()) {
    // A truncation-reset request: send full ids to this peer from now on.
    // Under the mutex, so no shard frees a session while it is looked at.
    // The lines are written once it is released, and the filters asked
    // before: they and the sinks are the user's.
    const bool log_resets = logger_.IsEnabled(logging::Category::kNetStatus, logging::Level::kDebug);
    // Declared before the lock and therefore destroyed after it, which is what delays the writing
    // until the mutex is free.
    logging::DeferredLog log(logger_);
    std::lock_guard lock(mutex_);
    auto it = peers_.find(source);
    if (it == peers_.end()) return std::nullopt;
    for (Session* s : it->second.sessions) {
      if (s->failure_reported()) continue;
      if (log_resets) {
        qsl::string text = "reset ID truncation as requested by ";
        text.append(source.string());
        log.Add(logging::Category::kNetStatus, logging::Level::kDebug, FormatLog(s->id(), text));
      }
      // The length is only ever raised, so a repeated request changes and counts nothing.
      if (s->peer_requested_id_length() < header->requested_id_length) {
        s->set_peer_requested_id_length(header->requested_id_length);
        CountUdp(metrics_, UdpCounter::kTruncationResets);
      }
    }
    return std::nullopt;
  }
  // A rejection is never answered, not even with a reset request.
  if (header->rejection.has_value()) {
    dropped_datagrams_.fetch_add(1, std::memory_order_relaxed);
    return std::nullopt;
  }
  // Counts the need for a reset, even when the rate limit then holds the reply back.
  CountUdp(metrics_, UdpCounter::kTruncationResetsRequested);
  if (AllowReply(source)) {
    (void)datagram_layer_.Send(source, kTruncationResetRequest);
    CountUdp(metrics_, UdpCounter::kEgressDatagrams);
    CountUdp(metrics_, UdpCounter::kEgressBytes, kTruncationResetRequest.size());
  }
  return std::nullopt;
}

bool ShardCoordinator::AllowReply(const netcore::Address& destination) {
  return reply_limiter_.Allow(destination.address_string(), detail::NowMs());
}

}  // namespace quendalith::shunt::datagram
