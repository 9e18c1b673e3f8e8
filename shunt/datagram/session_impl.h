// The session layer interface: everything between a datagram session's
// header and its application payloads (handshake, protection, per-datagram
// overhead). The insecure layer and the DTLS layer implement SessionImpl;
// a SessionFactory makes layers for client and server sessions.
//
// What the session manager guarantees to every layer:
//  - every operation runs with the session's mutex held, on the manager's
//    thread, except SendApplicationPayload and
//    GetOutboundApplicationPayloadMtu, which may also come from any thread
//    that calls the manager's Send or MTU query;
//  - CheckEstablished runs on every tick and after received datagrams until
//    it returned true or an error, never after;
//  - SendApplicationPayload only runs on established sessions without an
//    error, with payloads no larger than GetOutboundApplicationPayloadMtu;
//  - InputSessionDatagram never sees rejection datagrams, nor anything once
//    the session has an error.
// A server-side layer starts on the manager's pending server session, whose
// id and peer address follow the datagram being handled until the layer
// calls VerifyClient.
//
// A layer reports errors from CheckEstablished, its factory, and (once
// established) through Fail, which ends the session. Malformed,
// unauthenticated, stale and duplicate datagrams are dropped silently.
#ifndef QUENDALITH_SHUNT_DATAGRAM_SESSION_IMPL_H_
#define QUENDALITH_SHUNT_DATAGRAM_SESSION_IMPL_H_

#include <cstdint>
#include <optional>
#include <span>

#include "foundations/network_error_code.h"
#include "foundations/qsl_containers.h"
#include "foundations/qsl_memory.h"
#include "foundations/result.h"
#include "foundations/small_devector.h"

namespace quendalith::shunt::datagram {

class Session;

class SessionImpl {
 public:
  explicit SessionImpl(Session* session) : session_(session) {}
  virtual ~SessionImpl() = default;
  SessionImpl(const SessionImpl&) = delete;
  SessionImpl& operator=(const SessionImpl&) = delete;

  // Largest application payload one datagram carries.
  virtual std::uint64_t GetOutboundApplicationPayloadMtu() const = 0;
  // Advances the handshake (resends on the clock); true once established.
  virtual Result<bool, ErrorCode> CheckEstablished() = 0;
  // One received session datagram, session header removed.
  virtual void InputSessionDatagram(qsl::small_devector<std::uint8_t>&& datagram) = 0;
  virtual void SendApplicationPayload(qsl::small_devector<std::uint8_t>&& payload) = 0;

 protected:
  std::uint64_t GetSessionId() const;
  // The datagram layer's MTU less the largest session header (none in
  // header-less mode).
  std::uint64_t GetOutboundSessionDatagramMtu() const;
  // Admits the incoming client (server side, after a valid cookie).
  void VerifyClient();
  // Queued; the manager puts the header in front and sends after this step.
  void SendSessionDatagram(qsl::small_devector<std::uint8_t>&& datagram);
  // Queued; delivered to the callbacks after this step.
  void OutputApplicationPayload(qsl::small_devector<std::uint8_t>&& payload);
  // Cookies over the session's peer address and id.
  void GenerateCookie(std::span<std::uint8_t> out) const;
  bool VerifyCookie(std::span<const std::uint8_t> cookie) const;
  // Ends the session with `error` (the first error stays); the manager
  // reports it once through OnEstablishmentFailure and drops the session's
  // traffic from then on.
  void Fail(ErrorT<ErrorCode> error);

  Session* session() const { return session_; }

 private:
  Session* session_;
};

using SessionImplPtr = qsl::unique_ptr<SessionImpl>;

class SessionFactory {
 public:
  virtual ~SessionFactory() = default;
  virtual Result<SessionImplPtr, ErrorCode> NewClient(
      Session* session, const std::optional<qsl::string>& trusted_certificate) const = 0;
  virtual Result<SessionImplPtr, ErrorCode> NewServer(Session* session) const = 0;
};

}  // namespace quendalith::shunt::datagram

#endif  // QUENDALITH_SHUNT_DATAGRAM_SESSION_IMPL_H_
