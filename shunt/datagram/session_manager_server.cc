// The receive path of the session manager and its server role: datagrams of
// known sessions go to their layer; datagrams of unknown ids are answered by
// the pending server session of their security layer (cookie exchange,
// admission) or refused with an explicit rejection.
#include <algorithm>

#include "shunt/datagram/session_clock.h"
#include "shunt/datagram/session_manager.h"
#include "shunt/datagram/session_metrics.h"

namespace quendalith::shunt::datagram {
namespace {

// Bytes of a peer's reason that are kept; a longer one is cut here without a mark.
constexpr std::size_t kMaxReasonLength = 256;

// A peer's reason text as it may enter a status and the logs: printable
// ASCII only, bounded.
qsl::string CleanReason(const qsl::vector<std::uint8_t>& reason) {
  qsl::string out;
  const std::size_t n = std::min(reason.size(), kMaxReasonLength);
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t c = reason[i];
    out.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?');
  }
  return out;
}

// The largest 64-bit value has 20 digits, so with its terminator it fits the 24 characters and n
// is the exact length.
qsl::string Decimal(std::uint64_t value) {
  char text[24];
  const int n = std::snprintf(text, sizeof(text), "%llu", static_cast<unsigned long long>(value));
  return qsl::string(text, static_cast<std::size_t>(n));
}

}  // namespace

// Feeds one datagram to the session with this id, or to the pending server session when the id is
// unknown. What the layer produces is moved into a local SessionEvents under the session's mutex
// and handed to InternalDispatchEvents after the mutex is released, because callbacks may call
// back into Send, which works on the same session.
void SessionManager::InternalHandlePayload(std::uint64_t id, const SessionHeader& header,
                                           const netcore::Address& source, ByteBuffer&& payload) {
  Session* session = nullptr;
  bool pending = false;
  auto found = sessions_.find(id);
  if (found != sessions_.end()) {
    session = found->second.get();
  } else if (header.rejection.has_value()) {
    // Never answered: a rejection of a rejection lets two endpoints bounce
    // them between each other.
    dropped_datagrams_.fetch_add(1, std::memory_order_relaxed);
    return;
  } else {
    session = InternalResetNextServerForNewClient(id, header.security_layer, source);
    // Null means the datagram has been refused and counted already.
    if (session == nullptr) return;
    pending = true;
  }

  SessionEvents events;
  bool produced = false;
  {
    std::lock_guard lock(session->mutex_);
    // A pending session has just been given this source as its peer address, so there is nothing
    // to compare.
    const bool foreign_source = !pending && source != session->peer_address_;
    if (!session->status_.ok() || session->layer_ == nullptr ||
        (!header_less() && header.security_layer != session->security_layer_) ||
        (foreign_source && !MigrationAllowed(*session))) {
      dropped_datagrams_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    if (header.rejection.has_value()) {
      // A pending server session belongs to no client yet: a trailer there
      // would let anyone disable the server role. An established session
      // ignores trailers too.
      // A malformed one (a stray datagram whose first byte has bit 4 set)
      // is dropped as other malformed datagrams are.
      if (pending || session->established_ || !IsWellFormedRejection(header, id)) {
        dropped_datagrams_.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      // The error makes status_ fail the check below, so the rejection is reported in this same
      // pass.
      session->SetError(
          MakeError(ErrorCode::REMOTE_SHUTDOWN, CleanReason(header.rejection->reason)));
    } else {
      session->layer_->InputSessionDatagram(std::move(payload));
      // Only a session from the table has its deadline checked: a pending one gets its deadline in
      // InternalHandleNextServerVerificationStep, after this block.
      if (session->status_.ok() && session->verified_ && !session->established_) {
        CheckEstablishedLocked(*session, !pending, events);
      }
    }
    if (!session->status_.ok()) {
      // The flag makes the failure go out once. Datagrams the layer queued before it failed are
      // still taken for sending, but payloads are not delivered on this path.
      if (!session->failure_reported_.load()) {
        events.error = session->status_.error();
        session->failure_reported_.store(true);
      }
      events.outgoing.swap(session->outgoing_);
    } else {
      // Has to be read before the swap empties the list.
      produced = !session->outgoing_.empty();
      events.outgoing.swap(session->outgoing_);
      events.received.swap(session->received_);
      // The session collects the next datagram's payloads in a list that
      // already has room, rather than in a fresh one grown per datagram.
      session->received_.swap(spare_received_);
      // An established session takes the requested id length and the address from a datagram only
      // if it yielded payloads; one that yielded nothing changes neither. A pending session is
      // associated with its address later, once verified.
      if (!pending &&
          (!session->established_ || !events.received.empty() || events.newly_established)) {
        session->set_peer_requested_id_length(header.requested_id_length);
        InternalUpdatePeerAddress(*session, source);
      }
    }
    events.send_address = source;
  }

  // Runs after the lock's scope has ended, since the reset below destroys the session together
  // with its mutex. A verified session enters the table before its events are dispatched; the raw
  // pointer stays good because only the owning pointer moves.
  if (pending) {
    if (events.error.has_value()) {
      // Nobody knows this session: it is replaced, not reported.
      Log(logging::Level::kDebug, id, "server session failed", events.error);
      pending_servers_[header.security_layer & 1].reset();
      return;
    }
    InternalHandleNextServerVerificationStep(header.security_layer, produced);
  }
  InternalDispatchEvents(*session, events);
  // Dispatch is done with the payloads, so the emptied list becomes the spare if the session took
  // the last one; otherwise it is released with the events.
  events.received.clear();
  if (spare_received_.capacity() == 0) spare_received_.swap(events.received);
}

// Runs the admission checks for an unknown id and points the layer's one pending server session at
// this id and source. It runs for every such datagram, so twice in a handshake with one challenge;
// it therefore tests the rate buckets but takes no token. Null means refused.
Session* SessionManager::InternalResetNextServerForNewClient(std::uint64_t id,
                                                             SecurityLayer layer,
                                                             const netcore::Address& source) {
  CountUdp(metrics_, UdpCounter::kEstablishmentRequests);
  // The time-out doubles as the switch: 0 means no incoming sessions.
  const std::uint64_t timeout = incoming_timeout_ms_.load();
  if (timeout == 0) {
    Refuse(source, id, "new connections explicitly disabled");
    return nullptr;
  }
  // The layer number comes from the datagram, so it is checked before it indexes the array.
  SessionFactory* factory = layer < factories_.size() ? factories_[layer].get() : nullptr;
  if (factory == nullptr) {
    Refuse(source, id, "unsupported security protocol");
    return nullptr;
  }
  if (parameters_.max_sessions.has_value() &&
      coordinator_.GetSessionCount() >= *parameters_.max_sessions) {
    if (logger_.IsEnabled(logging::Category::kNetStatus, logging::Level::kInfo)) {
      qsl::string text = "new incoming session rejected, there are already ";
      text.append(Decimal(coordinator_.GetSessionCount()));
      text.append(" active sessions");
      Log(logging::Level::kInfo, id, text);
    }
    Refuse(source, id, "session limit exceeded");
    return nullptr;
  }
  if (parameters_.max_sessions_per_peer.has_value()) {
    const std::uint64_t count = coordinator_.GetPeerSessionCount(source);
    if (count >= *parameters_.max_sessions_per_peer) {
      if (logger_.IsEnabled(logging::Category::kNetStatus, logging::Level::kInfo)) {
        qsl::string text = "new incoming session rejected, peer ";
        text.append(source.string());
        text.append(" already has ");
        text.append(Decimal(count));
        text.append(" active sessions");
        Log(logging::Level::kInfo, id, text);
      }
      Refuse(source, id, "session limit exceeded");
      return nullptr;
    }
  }
  const std::uint64_t now = detail::NowMs();
  if (parameters_.max_new_sessions_per_second.has_value()) {
    global_bucket_.Refill(*parameters_.max_new_sessions_per_second, now);
    // A whole token is needed: 0.4 left refuses. It is taken only after verification, so
    // unverified sources cannot use up the rate.
    if (global_bucket_.tokens < 1) {
      Log(logging::Level::kInfo, id, "new incoming session above global rate limit");
      Refuse(source, id, "session limit exceeded");
      return nullptr;
    }
  }
  if (parameters_.max_new_sessions_per_second_per_peer.has_value()) {
    const double rate = *parameters_.max_new_sessions_per_second_per_peer;
    TokenBucket& bucket = peer_buckets_.Get(source.address_string(), rate, now);
    bucket.Refill(rate, now);
    if (bucket.tokens < 1) {
      qsl::string text = "new incoming session above rate limit for peer ";
      text.append(source.string());
      Log(logging::Level::kInfo, id, text);
      Refuse(source, id, "session limit exceeded");
      return nullptr;
    }
  }

  SessionPtr& pending = pending_servers_[layer];
  if (pending == nullptr) {
    SessionPtr fresh = qsl::make_unique<Session>(0, this, true, layer, 0);
    if (fresh == nullptr) throw std::bad_alloc();
    auto made = factory->NewServer(fresh.get());
    // On failure the slot stays null and the next datagram tries again. The callback gets a null
    // session because none exists yet.
    if (!made.ok()) {
      Log(logging::Level::kWarn, id, "couldn't create server session", made.error());
      if (callbacks_ != nullptr) callbacks_->OnEstablishmentFailure(nullptr, made.error());
      Refuse(source, id, "internal error allocating server instance");
      return nullptr;
    }
    fresh->layer_ = std::move(made).value();
    pending = std::move(fresh);
  }
  std::lock_guard lock(pending->mutex_);
  // Overwritten for each datagram, so between a client's hello and its echo the pending session
  // may have served another client.
  pending->id_.store(id);
  pending->peer_address_ = source;
  return pending.get();
}

// Moves a verified pending session into the table and charges the rate buckets. An unverified one
// stays in its slot for the next unknown datagram.
void SessionManager::InternalHandleNextServerVerificationStep(SecurityLayer layer,
                                                              bool produced_datagrams) {
  SessionPtr& pending = pending_servers_[layer & 1];
  if (pending == nullptr) return;
  if (!pending->verified_) {
    // A datagram that draws no answer counts as a rejection, though no rejection is sent from
    // here.
    CountUdp(metrics_, produced_datagrams ? UdpCounter::kVerificationsRequested
                                          : UdpCounter::kEstablishmentRejections);
    return;
  }
  Session& session = *pending;
  if (logger_.IsEnabled(logging::Category::kNetStatus, logging::Level::kDebug)) {
    qsl::string text = "new incoming ";
    text.append(SecurityLayerToString(session.security_layer_));
    text.append(" connection from ");
    text.append(session.peer_address_.string());
    Log(logging::Level::kDebug, session.id(), text);
  }
  CountUdp(metrics_, UdpCounter::kEstablishmentInitiations);
  AddUdpGauge(metrics_, UdpGauge::kActiveUnestablished, 1);
  const std::uint64_t now = detail::NowMs();
  session.timeout_ms_ = std::min(incoming_timeout_ms_.load(), kMaxSessionTimeoutMs);
  session.deadline_ms_ = now + session.timeout_ms_;
  coordinator_.AssociateSessionWithPeerAddress(Key(), &session, std::nullopt,
                                               session.peer_address_);
  if (parameters_.max_new_sessions_per_second.has_value()) {
    // The admission check saw at least one token for this same datagram, so 1.5 becomes 0.5; the
    // floor keeps the bucket from going negative.
    global_bucket_.tokens = std::max(0.0, global_bucket_.tokens - 1);
  }
  if (parameters_.max_new_sessions_per_second_per_peer.has_value()) {
    const double rate = *parameters_.max_new_sessions_per_second_per_peer;
    TokenBucket& bucket = peer_buckets_.Get(session.peer_address_.address_string(), rate, now);
    bucket.tokens = std::max(0.0, bucket.tokens - 1);
  }
  // Read before the move empties the slot, which makes the next unknown datagram build a fresh
  // pending session.
  const std::uint64_t id = session.id();
  sessions_.emplace(id, std::move(pending));
}

// Counts the refusal even when SendExplicitRejection sends nothing, as in header-less mode or
// above the reply limit.
void SessionManager::Refuse(const netcore::Address& source, std::uint64_t id,
                            std::string_view reason) {
  SendExplicitRejection(source, id, reason);
  CountUdp(metrics_, UdpCounter::kEstablishmentRejections);
}

void SessionManager::SendExplicitRejection(const netcore::Address& address, std::uint64_t id,
                                           std::string_view reason) {
  // Without a session header there is nothing to carry the rejection.
  if (header_less()) return;
  // Spoofed sources must not turn the socket into a reflector.
  if (!coordinator_.AllowReply(address)) return;
  const SessionHeader header = MakeRejectionHeader(id, reason);
  // Starts empty with exact room; extend_back then makes the header the whole datagram.
  ByteBuffer datagram(0, HeaderSize(header), qsl::initial_capacity_tag{});
  const std::size_t n =
      WriteHeader(header, std::span<std::uint8_t>(datagram.extend_back(HeaderSize(header)),
                                                  HeaderSize(header)));
  if (n == 0) return;
  (void)datagram_layer_.Send(address, datagram.span());
  CountUdp(metrics_, UdpCounter::kEgressDatagrams);
  CountUdp(metrics_, UdpCounter::kEgressBytes, datagram.size());
}

}  // namespace quendalith::shunt::datagram
