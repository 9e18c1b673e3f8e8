/*
 * Holds the state of one session and the callbacks through which its security layer reaches that
 * state. The layer does not send or deliver anything itself: it appends datagrams and payloads to
 * the session's two lists, from which they are taken later.
 */
#include "shunt/datagram/session_data.h"

#include <algorithm>

#include "shunt/datagram/cookie_verification.h"
#include "shunt/datagram/session_manager.h"

namespace quendalith::shunt::datagram {

// A client session starts out verified; a server session does so once its layer calls
// VerifyClient.
Session::Session(std::uint64_t id, SessionManager* manager, bool server,
                 SecurityLayer security_layer, std::uint64_t timeout_ms)
    : id_(id),
      manager_(manager),
      security_layer_(security_layer),
      server_(server),
      timeout_ms_(std::min(timeout_ms, kMaxSessionTimeoutMs)),
      verified_(!server) {}

std::optional<SessionHeader> Session::MakeHeader(bool allow_truncation) const {
  if (manager_->header_less()) return std::nullopt;
  SessionHeader header;
  header.security_layer = security_layer_;
  header.requested_id_length = own_requested_id_length();
  if (allow_truncation) {
    // The wider request wins: own 8 bits against the peer's 16 sends the low 16 bits.
    header.SetId(std::max(own_requested_id_length(), peer_requested_id_length()), id());
  } else {
    header.SetId(IdLength::k64, id());
  }
  return header;
}

netcore::Address Session::peer_address() const {
  std::lock_guard lock(mutex_);
  return peer_address_;
}

// The layer's way back to its session; the caller holds the session's
// mutex.

std::uint64_t SessionImpl::GetSessionId() const { return session_->id(); }

std::uint64_t SessionImpl::GetOutboundSessionDatagramMtu() const {
  const SessionManager& manager = *session_->manager_;
  const std::uint64_t mtu = manager.datagram_layer().GetOutboundDatagramPayloadMtu();
  if (manager.header_less()) return mtu;
  // Reserves the largest header, so 1200 leaves 1191; an MTU of 9 or less gives 0 instead of
  // wrapping.
  return mtu > SessionHeader::kMaxSize ? mtu - SessionHeader::kMaxSize : 0;
}

void SessionImpl::VerifyClient() { session_->verified_ = true; }

void SessionImpl::SendSessionDatagram(qsl::small_devector<std::uint8_t>&& datagram) {
  session_->outgoing_.push_back(std::move(datagram));
}

void SessionImpl::OutputApplicationPayload(qsl::small_devector<std::uint8_t>&& payload) {
  session_->received_.push_back(std::move(payload));
}

void SessionImpl::GenerateCookie(std::span<std::uint8_t> out) const {
  // The cookie is tied to the peer's address and the session id, so VerifyCookie must pass the
  // same pair.
  datagram::GenerateCookie(session_->peer_address_.string(), session_->id(), out);
}

bool SessionImpl::VerifyCookie(std::span<const std::uint8_t> cookie) const {
  return datagram::VerifyCookie(session_->peer_address_.string(), session_->id(), cookie);
}

void SessionImpl::Fail(ErrorT<ErrorCode> error) { session_->SetError(std::move(error)); }

}  // namespace quendalith::shunt::datagram
