/*
 * Carries datagram sessions from creation through handshake and traffic to removal. A new client
 * session waits in created_ until InitiateClientSession raises its flag; the next Tick moves it to
 * sessions_, or to conflicts_ if its id is taken. Tick then gathers each session's output and
 * errors under that session's mutex and dispatches them after releasing it. Other threads may
 * create, flag and send: mutex_ guards created_, each session's mutex its state, while the session
 * table belongs to the ticking thread. Sessions are freed in Tick, after KillSession flagged them,
 * or with the manager.
 */
#include "shunt/datagram/session_manager.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "foundations/deferred_log.h"
#include "foundations/openssl_setup.h"
#include "shunt/datagram/client_id_source.h"
#include "shunt/datagram/dtls_session_impl.h"
#include "shunt/datagram/insecure_session_impl.h"
#include "shunt/datagram/session_clock.h"
#include "shunt/datagram/session_metrics.h"

namespace quendalith::shunt::datagram {
namespace {

// The largest 64-bit value has 20 digits, so with the terminator it fits in 24 characters and n is
// never a truncated length.
qsl::string Decimal(std::uint64_t value) {
  char text[24];
  const int n = std::snprintf(text, sizeof(text), "%llu", static_cast<unsigned long long>(value));
  return qsl::string(text, static_cast<std::size_t>(n));
}

}  // namespace

SessionManager::SessionManager(const Parameters& parameters, ShardCoordinator& coordinator,
                               DatagramLayer& datagram_layer, const logging::Logger& logger,
                               InternalMetrics& metrics)
    : parameters_(parameters),
      coordinator_(coordinator),
      datagram_layer_(datagram_layer),
      logger_(logger),
      metrics_(metrics) {
  EnableSessionManagerMetrics(metrics_);
  // The array is indexed by security layer number. CreateClientSession reports an empty slot or an
  // index past the end as an unsupported protocol, so a new layer has to be registered here.
  factories_[kInsecureSecurityLayer] = qsl::make_unique<InsecureSessionFactory>();
  factories_[kDtlsSecurityLayer] = qsl::make_unique<DtlsSessionFactory>(
      DtlsSessionFactory::Parameters{parameters.certificate, parameters.private_key});
}

SessionManager::~SessionManager() {
  // Without callbacks; the coordinator forgets them so that routing never
  // meets a freed session.
  for (auto& [id, session] : sessions_) {
    // An empty new address removes the association. Only sessions_ needs this: sessions in
    // created_ and conflicts_ were never associated. The coordinator must therefore outlive the
    // manager.
    coordinator_.AssociateSessionWithPeerAddress(Key(), session.get(), session->peer_address_,
                                                 std::nullopt);
  }
}

// FormatLog allocates, so this can throw std::bad_alloc; code that must not be interrupted calls
// LogWithoutMemory or catches it.
void SessionManager::Log(logging::Level level, std::uint64_t id, std::string_view message,
                         const std::optional<ErrorT<ErrorCode>>& error) const {
  logger_.LogComputed(logging::Category::kNetStatus, level,
                      [&] { return FormatLog(id, message, error); });
}

// Returns a nonzero id, or 0 with `failed` set when no random number could be drawn. `failed` is
// never cleared here, so the caller starts it at false.
std::uint64_t SessionManager::NextClientId(bool& failed) {
  // A count of 0 would divide by zero below, and an index outside the count can't be a remainder,
  // so either one turns sharding off.
  const bool sharded = parameters_.shard_count.has_value() && parameters_.shard_index.has_value() &&
                       *parameters_.shard_count > 0 &&
                       *parameters_.shard_index < *parameters_.shard_count;
  for (;;) {
    std::uint64_t id = 0;
    if (!detail::DrawClientId(id)) {
      failed = true;
      return 0;
    }
    // With 4 shards and index 1, a drawn 1003 becomes 1003 - 3 + 1 = 1001, and 1001 % 4 is 1. With
    // index 0 a drawn 3 becomes 0, which is why the zero check comes after this step.
    if (sharded) {
      // id mod shard_count == shard_index: the socket's reader routes by it.
      id = id - id % *parameters_.shard_count + *parameters_.shard_index;
    }
    // 0 is the id of header-less sessions, so a client with headers draws again.
    if (id != 0) return id;
  }
}

// Apart from running out of memory, problems don't surface here: they are stored in the session's
// status, and the caller still gets a session. The first tick after InitiateClientSession reports
// them through OnEstablishmentFailure. The manager owns the session; the returned pointer is only
// borrowed.
Session* SessionManager::CreateClientSession(const netcore::Address& peer,
                                             const std::optional<qsl::string>& trusted_certificate,
                                             SecurityLayer security_layer,
                                             std::uint64_t timeout_ms) {
  EnsureSslIsInitialized();
  bool random_failed = false;
  // Header-less sessions all have id 0, so a second one started while the first is in sessions_
  // ends as an ID conflict.
  const std::uint64_t id = header_less() ? 0 : NextClientId(random_failed);
  SessionPtr session = qsl::make_unique<Session>(id, this, false, security_layer, timeout_ms);
  if (session == nullptr) throw std::bad_alloc();
  session->deadline_ms_ = detail::NowMs() + session->timeout_ms_;
  SessionFactory* factory = security_layer < factories_.size() ? factories_[security_layer].get()
                                                                : nullptr;
  if (factory == nullptr) {
    session->SetError(MakeError(ErrorCode::INVALID_ARGUMENT, "unsupported security protocol"));
  } else {
    // peer_address_ is assigned only further down, so a layer can't rely on the peer's address
    // while it is being made.
    auto layer = factory->NewClient(session.get(), trusted_certificate);
    if (layer.ok()) {
      session->layer_ = std::move(layer).value();
    } else {
      session->SetError(layer.error());
    }
  }
  // Assigned directly, so this error replaces any the factory left: without a proper id the
  // session must not start, whatever its layer says.
  if (random_failed) {
    session->status_ = MakeError(ErrorCode::INVALID_ARGUMENT,
                                 "OpenSSL unable to generate strong random numbers");
  }
  if (!session->status_.ok()) {
    Log(logging::Level::kDebug, id, "couldn't create client session", session->status_.error());
  }
  session->peer_address_ = peer;
  // Remembers the count as a baseline, so that reports caused by earlier traffic to the same
  // address aren't blamed on this session.
  session->unreachable_reports_at_start_ = datagram_layer_.PortUnreachableReports(&peer);
  Session* out = session.get();
  // Up to here no other thread knows the session, so only the push into created_ needs the lock.
  std::lock_guard lock(mutex_);
  created_.push_back(std::move(session));
  return out;
}

bool SessionManager::PeerPortUnreachable(const Session* session) const {
  if (session == nullptr) return false;
  std::lock_guard lock(session->mutex_);
  return PeerPortUnreachableLocked(*session);
}

// The caller holds the session's mutex. CheckEstablishedLocked already has it when it asks, so
// going through PeerPortUnreachable would lock it twice. A baseline of 3 and a count of 4 now
// means unreachable; server sessions always answer false.
bool SessionManager::PeerPortUnreachableLocked(const Session& session) const {
  return !session.server_ && datagram_layer_.PortUnreachableReports(&session.peer_address_) !=
                                 session.unreachable_reports_at_start_;
}

// Only raises a flag and wakes the ticking thread; the next Tick does the work. This keeps
// sessions_ and the coordinator off the calling thread.
void SessionManager::InitiateClientSession(Session* session) {
  if (session == nullptr) return;
  session->initiate_.store(true);
  wake_.Wake();
}

// The session lives on until a Tick sees the flag. For an initiated session OnKill is the last
// moment at which the pointer may be used; one that never started is freed without a callback.
void SessionManager::KillSession(Session* session) {
  if (session == nullptr) return;
  session->kill_.store(true);
  wake_.Wake();
}

void SessionManager::AllowNewIncomingConnections(bool allow, std::uint64_t timeout_ms) {
  // One value carries both settings: (true, 30000) stores 30000 and (false, 30000) stores 0, so
  // allowing with a timeout of 0 is the same as not allowing.
  incoming_timeout_ms_.store(allow ? timeout_ms : 0);
  wake_.Wake();
}

// Returns 0 when a tick has work at once (a start, a kill, an unreported error), at most 1000
// while a handshake or an ID conflict is open, and otherwise longest_us, which the callbacks may
// shorten. For instance, 50000 with one unfinished handshake gives 1000.
std::uint64_t SessionManager::NextTickDelayMicros(std::uint64_t longest_us) {
  constexpr std::uint64_t kEveryTick = 1000;
  {
    std::lock_guard lock(mutex_);
    for (const SessionPtr& session : created_) {
      if (session->initiate_.load() || session->kill_.load()) return 0;
    }
  }
  std::uint64_t wait = longest_us;
  if (!conflicts_.empty()) wait = std::min(wait, kEveryTick);
  // The session table belongs to this (the shard's) thread; a session's
  // state is read under its mutex, since senders may fail it.
  for (const auto& [id, session] : sessions_) {
    // Asked before failure_reported_: a failed session that was already reported needs no more
    // ticks until it is killed, but then it needs one immediately.
    if (session->kill_.load()) return 0;
    if (session->failure_reported_.load()) continue;
    std::lock_guard lock(session->mutex_);
    if (!session->status_.ok()) return 0;
    if (!session->established_) wait = std::min(wait, kEveryTick);
  }
  if (callbacks_ != nullptr) wait = std::min(wait, callbacks_->NextTickDelayMicros(wait));
  return wait;
}

qsl::string SessionManager::GetSessionIdString(const Session* session) const {
  return SessionIdToString(session == nullptr ? 0 : session->id());
}

// 0 means that nothing can be sent yet: no session, no layer, or an unfinished handshake.
std::uint64_t SessionManager::GetOutboundApplicationPayloadMtu(Session* session) {
  if (session == nullptr) return 0;
  std::lock_guard lock(session->mutex_);
  if (!session->established_ || session->layer_ == nullptr) return 0;
  return session->layer_->GetOutboundApplicationPayloadMtu();
}

bool SessionManager::MigrationAllowed(const Session& session) const {
  // Only a DTLS session authenticates what moves it; an insecure session
  // (and a header-less one, id 0) would follow any spoofed datagram.
  return !header_less() && session.security_layer_ == kDtlsSecurityLayer;
}

void SessionManager::Send(Session* session, ByteBuffer payload) {
  SendBatch(session, std::span<ByteBuffer>(&payload, 1));
}

// For each chunk the layer turns payloads into datagrams in outgoing_ under the session's mutex;
// the list is then swapped out and sent after the lock is released, so the socket call doesn't
// block other users of the session. Accepted payloads are moved out of the caller's span.
void SessionManager::SendBatch(Session* session, std::span<ByteBuffer> payloads) {
  if (session == nullptr || payloads.empty()) return;
  // A long batch leaves in chunks. A send from another thread can overtake
  // a chunk between protecting and sending; a chunk well inside the layer's
  // replay window (64 records for DTLS, 256 for insecure) keeps the
  // overtaken datagrams acceptable, where a whole long batch would fall out
  // of it and be dropped as replays. DTLS chunks are short: the peer starts
  // opening the first while this side still seals the next (sealing is the
  // bulk of the work here).
  const std::size_t chunk_size = session->security_layer_ == kDtlsSecurityLayer
                                     ? kDtlsSendChunk
                                     : kInsecureSendChunk;
  // Swapped with the session's list per chunk: each keeps room for a whole
  // chunk, so neither grows datagram by datagram.
  BufferList datagrams;
  if (payloads.size() > chunk_size) datagrams.reserve(chunk_size);
  while (!payloads.empty()) {
    const std::span<ByteBuffer> chunk = payloads.first(std::min(payloads.size(), chunk_size));
    payloads = payloads.subspan(chunk.size());
    netcore::Address address;
    {
      std::lock_guard lock(session->mutex_);
      // Checked again for each chunk, since the session may fail or be killed between two of them.
      // Earlier chunks have left by then; the rest is dropped without an error.
      if (!session->established_ || !session->status_.ok() || session->kill_.load() ||
          session->layer_ == nullptr) {
        return;
      }
      const std::uint64_t mtu = session->layer_->GetOutboundApplicationPayloadMtu();
      for (ByteBuffer& payload : chunk) {
        // Oversized payloads are skipped silently, as layers are promised none above the MTU: at
        // an MTU of 1200, 1200 bytes go out and 1201 do not.
        if (payload.size() <= mtu) session->layer_->SendApplicationPayload(std::move(payload));
      }
      datagrams.swap(session->outgoing_);
      // Copied under the lock, because a migration can change the address once it is released.
      address = session->peer_address_;
    }
    // Happens when no payload of the chunk became a datagram, for example when all were oversized;
    // later chunks still get their turn.
    if (datagrams.empty()) continue;
    SendSessionDatagrams(session->MakeHeader(!parameters_.disable_id_truncation), address,
                         datagrams);
    // Its capacity serves the session's next chunk.
    datagrams.clear();
  }
}

// Writes the header once and copies it in front of each datagram, in place. Without a header the
// datagrams go out as they are. The list isn't emptied here; that is left to the caller.
void SessionManager::SendSessionDatagrams(const std::optional<SessionHeader>& header,
                                          const netcore::Address& address,
                                          BufferList& datagrams) {
  std::uint8_t header_bytes[SessionHeader::kMaxSize];
  std::size_t header_size = 0;
  if (header.has_value()) header_size = WriteHeader(*header, header_bytes);
  // Counted with the session header: two 100-byte datagrams with 9-byte headers make 218.
  std::uint64_t bytes = 0;
  for (ByteBuffer& datagram : datagrams) {
    if (header_size > 0) std::memcpy(datagram.extend_front(header_size), header_bytes, header_size);
    bytes += datagram.size();
  }
  if (datagrams.size() == 1) {
    (void)datagram_layer_.Send(address, datagrams.front().span());
  } else {
    (void)datagram_layer_.SendBatch(address, std::span<ByteBuffer>(datagrams.data(), datagrams.size()));
  }
  CountUdp(metrics_, UdpCounter::kEgressBytes, bytes);
  CountUdp(metrics_, UdpCounter::kEgressDatagrams, datagrams.size());
}

// Sorts created_ under mutex_: sessions not yet initiated stay, those killed before their start go
// to `abandoned`, those whose id is taken to conflicts_ and `conflicting`, the rest to sessions_.
// Callbacks are left to Tick, which runs them without the lock.
void SessionManager::TakeInitiatedSessions(std::uint64_t now, qsl::vector<Session*>& conflicting,
                                           qsl::vector<SessionPtr>& abandoned) {
  // Asked before the lock (the filters are the user's); the lines are
  // written once it is released.
  const bool log_established = logger_.IsEnabled(logging::Category::kNetStatus, logging::Level::kInfo);
  const bool log_conflicts = logger_.IsEnabled(logging::Category::kNetStatus, logging::Level::kDebug);
  // Must be declared before the lock guard: locals are destroyed in reverse order, so the mutex is
  // released before the collected lines are written.
  logging::DeferredLog log(logger_);
  std::lock_guard lock(mutex_);
  // [begin, keep) are the sessions that stay, [keep, it) moved-from slots.
  // A session is moved only once nothing more can fail for it: when memory
  // runs out the slots are closed, the session at `it` and those after it
  // stay whole, and the next tick takes them.
  auto keep = created_.begin();
  auto it = created_.begin();
  try {
    // Room for every session up front, so that the push_backs below can't throw after a session
    // has begun to move.
    abandoned.reserve(created_.size());
    conflicting.reserve(created_.size());
    for (; it != created_.end(); ++it) {
      Session& session = **it;
      // Only sessions never initiated can be abandoned. One that was both initiated and killed
      // takes the normal path, and Tick removes it with OnKill.
      if (!session.initiate_.load()) {
        // Killed before it started: nothing was reported, nothing to say.
        if (session.kill_.load()) {
          abandoned.push_back(std::move(*it));
        } else {
          // Closes gaps as it goes. From [A waiting, B started, C waiting], C moves into B's slot
          // and the final erase leaves [A, C].
          if (keep != it) *keep = std::move(*it);
          ++keep;
        }
        continue;
      }
      const std::uint64_t id = session.id();
      if (sessions_.contains(id)) {
        // Reserved before anything is recorded, so the session can't end up in `conflicting` while
        // its move into conflicts_ fails.
        conflicts_.reserve(conflicts_.size() + 1);
        conflicting.push_back(&session);
        conflicts_.push_back(std::move(*it));
        AddUdpGauge(metrics_, UdpGauge::kActiveUnestablished, 1);
        if (log_conflicts) {
          // The session has already left its slot. An exception reaching the outer handler would
          // leave that empty slot in created_, and the next tick would dereference it, so only the
          // log line is given up.
          try {
            log.Add(logging::Category::kNetStatus, logging::Level::kDebug, FormatLog(id, "ID conflict"));
          } catch (const std::bad_alloc&) {
          }
        }
        continue;
      }
      // The slot first: a failed association takes it out again.
      const auto slot = sessions_.try_emplace(id).first;
      try {
        // No old address means a new association. Until it succeeds, the slot in sessions_ holds a
        // null pointer and created_ still owns the session.
        coordinator_.AssociateSessionWithPeerAddress(Key(), &session, std::nullopt,
                                                     session.peer_address_);
      } catch (const std::bad_alloc&) {
        sessions_.erase(slot);
        throw;
      }
      slot->second = std::move(*it);
      AddUdpGauge(metrics_, UdpGauge::kActiveUnestablished, 1);
      // Restarts the timeout set at creation, so time spent waiting for InitiateClientSession
      // doesn't count: created at 1000 and started at 5000 with 30000 ms, it ends at 35000.
      session.deadline_ms_ = now + session.timeout_ms_;
      CountUdp(metrics_, UdpCounter::kEstablishmentInitiations);
      if (log_established) {
        try {
          qsl::string text = "establishing ";
          text.append(SecurityLayerToString(session.security_layer_));
          text.append(" client connection to ");
          text.append(session.peer_address_.string());
          log.Add(logging::Category::kNetStatus, logging::Level::kInfo, FormatLog(id, text));
        } catch (const std::bad_alloc&) {
        }
      }
    }
  } catch (const std::bad_alloc&) {
    // Removes just the moved-from slots. If C fails in [A waiting, B started, C], this erases B's
    // slot and leaves [A, C]; Tick still handles what was collected before the failure.
    created_.erase(keep, it);
    return;
  }
  created_.erase(keep, created_.end());
}

void SessionManager::LogWithoutMemory(logging::Level level, std::uint64_t id,
                                      std::string_view message) const {
  try {
    Log(level, id, message);
  } catch (const std::bad_alloc&) {
  }
}

// Callbacks run with neither mutex_ nor a session's mutex held, so they may create or kill
// sessions and send. A client session created in a callback lands in created_, which leaves the
// loop over sessions_ undisturbed.
void SessionManager::Tick() {
  const std::uint64_t now = detail::NowMs();
  qsl::vector<Session*> conflicting;
  qsl::vector<SessionPtr> abandoned;
  TakeInitiatedSessions(now, conflicting, abandoned);
  // Freed here, after mutex_ was released, and without OnKill.
  abandoned.clear();

  for (Session* session : conflicting) {
    const auto error = MakeError(ErrorCode::INVALID_ARGUMENT, "ID conflict");
    {
      std::lock_guard lock(session->mutex_);
      session->status_ = error;
    }
    // Reported just once; the session then stays in conflicts_ until its owner kills it. A kill
    // from within this callback is honoured by the last loop of the same tick.
    session->failure_reported_.store(true);
    if (callbacks_ != nullptr) callbacks_->OnEstablishmentFailure(session, error);
  }

  for (auto it = sessions_.begin(); it != sessions_.end();) {
    Session& session = *it->second;
    try {
      InternalTickSession(session);
    } catch (const std::bad_alloc&) {
      // The session fails (reported at the next tick); its kill below
      // needs no memory, so a session out of memory still ends.
      std::lock_guard lock(session.mutex_);
      session.SetError(ErrorT<ErrorCode>{ErrorCode::PAYLOAD, "out of memory"});
    }
    if (!session.kill_.load()) {
      ++it;
      continue;
    }
    // A throw from here on would leave the session half removed, so a log line without memory is
    // dropped.
    LogWithoutMemory(logging::Level::kDebug, session.id(), "cleaned up");
    // Takes back whichever gauge the session is counted in. One that failed during its handshake
    // has counted as unestablished until now.
    AddUdpGauge(metrics_,
                session.established_ ? UdpGauge::kActiveEstablished : UdpGauge::kActiveUnestablished,
                -1);
    coordinator_.AssociateSessionWithPeerAddress(Key(), &session, session.peer_address_,
                                                 std::nullopt);
    // The owner hears of the end before the erase frees the session, so it can still use the
    // pointer to find its own records.
    if (callbacks_ != nullptr) callbacks_->OnKill(&session);
    it = sessions_.erase(it);
  }

  for (auto it = conflicts_.begin(); it != conflicts_.end();) {
    if (!(*it)->kill_.load()) {
      ++it;
      continue;
    }
    // No coordinator call here: this session was never associated, and its id belongs to another
    // session.
    AddUdpGauge(metrics_, UdpGauge::kActiveUnestablished, -1);
    if (callbacks_ != nullptr) callbacks_->OnKill(it->get());
    it = conflicts_.erase(it);
  }

  // Runs before the flush, so datagrams sent from OnTick are handed over before it too.
  if (callbacks_ != nullptr) callbacks_->OnTick();
  (void)datagram_layer_.Flush();
}

// The caller holds the session's mutex and has checked that the session has no error and isn't
// established. That is why a true result can count as newly established.
void SessionManager::CheckEstablishedLocked(Session& session, bool check_deadline,
                                            SessionEvents& events) {
  auto result = session.layer_->CheckEstablished();
  if (!result.ok()) {
    // The layer's own error comes before the deadline. Past the deadline, even a handshake that
    // has just finished counts as timed out.
    session.SetError(result.error());
  } else if (check_deadline && detail::NowMs() >= session.deadline_ms_) {
    qsl::string text = "timeout during session establishment (after ";
    text.append(Decimal(session.timeout_ms_));
    text.append("ms)");
    // Nothing listens there: the time-out's cause, not a lost handshake.
    if (PeerPortUnreachableLocked(session)) {
      text.append("; ");
      text.append(kPortUnreachableNote);
    }
    session.SetError(MakeError(ErrorCode::TIMEOUT, text));
  } else {
    session.established_ = *result;
    events.newly_established = *result;
  }
}

void SessionManager::InternalTickSession(Session& session) {
  // A reported failure ends the session's activity; it now only waits for KillSession.
  if (session.failure_reported_.load()) return;
  SessionEvents events;
  {
    std::lock_guard lock(session.mutex_);
    if (session.status_.ok() && !session.established_) {
      CheckEstablishedLocked(session, true, events);
    }
    // Also catches errors set outside this tick, by a sender or by CreateClientSession, so they
    // are all reported from the ticking thread.
    if (!session.status_.ok()) {
      events.error = session.status_.error();
      session.failure_reported_.store(true);
    }
    // Handshake flights, and a failing layer's last alert.
    events.outgoing.swap(session.outgoing_);
    events.send_address = session.peer_address_;
  }
  InternalDispatchEvents(session, events);
}

// The order matters to the owner: success is announced before payloads that arrived with it, and
// outgoing datagrams leave first, so a failing layer's last alert goes out before the failure is
// reported. No session mutex is held during the callbacks.
void SessionManager::InternalDispatchEvents(Session& session, SessionEvents& events) {
  if (!events.outgoing.empty()) {
    SendSessionDatagrams(
        session.MakeHeader(session.established_ && !parameters_.disable_id_truncation),
        events.send_address, events.outgoing);
  }
  if (events.newly_established) {
    CountUdp(metrics_, UdpCounter::kEstablishmentSuccesses);
    AddUdpGauge(metrics_, UdpGauge::kActiveEstablished, 1);
    AddUdpGauge(metrics_, UdpGauge::kActiveUnestablished, -1);
    if (logger_.IsEnabled(logging::Category::kNetStatus, logging::Level::kInfo)) {
      qsl::string text = SecurityLayerToString(session.security_layer_);
      text.append(" connection ");
      text.append(session.server_ ? "from " : "to ");
      text.append(events.send_address.string());
      text.append(" established successfully");
      Log(logging::Level::kInfo, session.id(), text);
    }
    if (callbacks_ != nullptr) callbacks_->OnEstablishmentSuccess(&session);
  }
  if (events.error.has_value()) {
    // A log line that finds no memory must not keep the failure from reaching the callback below.
    try {
      if (session.established_) {
        // Only a layer's fatal error ends an established session.
        Log(logging::Level::kInfo, session.id(), "session failed", events.error);
      } else {
        CountUdp(metrics_, UdpCounter::kEstablishmentFailures);
        Log(logging::Level::kDebug, session.id(), "establishment failed", events.error);
      }
    } catch (const std::bad_alloc&) {
    }
    try {
      if (callbacks_ != nullptr) callbacks_->OnEstablishmentFailure(&session, *events.error);
    } catch (const std::bad_alloc&) {
      // Reported again at the next tick: a failure its owner never hears
      // of would leave the session open for good.
      session.failure_reported_.store(false);
      throw;
    }
  }
  for (ByteBuffer& payload : events.received) {
    if (callbacks_ != nullptr) callbacks_->OnReceiveApplicationPayload(&session, std::move(payload));
  }
}

// Takes a whole datagram as received. The counters run first, so they include datagrams that are
// dropped later.
void SessionManager::InputDatagram(netcore::Address sender, ByteBuffer bytes) {
  CountUdp(metrics_, UdpCounter::kIngressDatagrams);
  CountUdp(metrics_, UdpCounter::kIngressBytes, bytes.size());
  if (header_less()) {
    // Header-less datagrams have nothing to parse, so a header is made up with the configured
    // layer, and the session is id 0.
    SessionHeader header;
    header.security_layer = *parameters_.header_less_security_layer;
    InternalHandlePayload(0, header, sender, std::move(bytes));
    return;
  }
  // Routing sees the datagram with its header, so it has to come before consume, which strips the
  // header and leaves the session's part in bytes.
  const auto id = coordinator_.RouteIncomingDatagram(sender, bytes.span());
  if (!id.has_value()) return;
  auto header = wire::consume<SessionHeader>(bytes);
  if (!header.ok()) {
    dropped_datagrams_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // Uses the routed id, since the header may carry only part of it, such as 0x1234 of
  // 0xA1B2C3D4E5F61234.
  InternalHandlePayload(*id, *header, sender, std::move(bytes));
}

// For datagrams whose session id is already known, so the coordinator isn't asked again.
void SessionManager::InputRoutedDatagram(std::uint64_t session_id, netcore::Address sender,
                                         ByteBuffer bytes) {
  // Handed over before the counters run, as InputDatagram does its own counting and the datagram
  // would count twice.
  if (header_less()) {
    InputDatagram(std::move(sender), std::move(bytes));
    return;
  }
  CountUdp(metrics_, UdpCounter::kIngressDatagrams);
  CountUdp(metrics_, UdpCounter::kIngressBytes, bytes.size());
  auto header = wire::consume<SessionHeader>(bytes);
  if (!header.ok()) {
    dropped_datagrams_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  InternalHandlePayload(session_id, *header, sender, std::move(bytes));
}

// Takes no lock and doesn't ask MigrationAllowed; both are up to the caller. SendBatch reads
// peer_address_ under the session's mutex, so it must be held here.
void SessionManager::InternalUpdatePeerAddress(Session& session, const netcore::Address& address) {
  if (address == session.peer_address_) return;
  if (logger_.IsEnabled(logging::Category::kNetStatus, logging::Level::kInfo)) {
    qsl::string text = "migrated to ";
    text.append(address.string());
    Log(logging::Level::kInfo, session.id(), text);
  }
  // Needs the old address to replace the association, so peer_address_ changes only afterwards. If
  // this call throws, the session keeps its old address.
  coordinator_.AssociateSessionWithPeerAddress(Key(), &session, session.peer_address_, address);
  session.peer_address_ = address;
}

}  // namespace quendalith::shunt::datagram
