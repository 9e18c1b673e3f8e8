// The transport over one UDP session of a session manager: unreliable,
// carries what one datagram of the session can after its session header
// and security layer. Destroying it asks the session manager to kill the
// session (on its next tick); Cancel leaves the session alone.
#ifndef QUENDALITH_SHUNT_RUNTIME_DATAGRAM_TRANSPORT_H_
#define QUENDALITH_SHUNT_RUNTIME_DATAGRAM_TRANSPORT_H_

#include "shunt/runtime/session_manager_interface.h"
#include "shunt/runtime/transport.h"

namespace quendalith::shunt::connection {

class DatagramTransport final : public Transport {
 public:
  DatagramTransport(datagram::SessionManagerInterface* session_manager, datagram::Session* session)
      : session_manager_(session_manager), session_(session) {}
  ~DatagramTransport() override { session_manager_->KillSession(session_); }

  const void* key() const override { return session_; }
  // "UDP session 00000000000000ab"
  qsl::string description() const override;
  std::uint64_t payload_mtu() const override {
    return session_manager_->GetOutboundApplicationPayloadMtu(session_);
  }
  bool is_reliable() const override { return false; }
  void Initiate() override { session_manager_->InitiateClientSession(session_); }
  void Cancel() override {}
  void ApplyProtocolSettings(bool, const ProtocolSettings&) override {}
  // The stream is not carried by datagrams.
  void Send(qsl::small_devector<std::uint8_t> payload, std::uint64_t) override {
    session_manager_->Send(session_, std::move(payload));
  }

 private:
  datagram::SessionManagerInterface* session_manager_;
  datagram::Session* session_;
};

}  // namespace quendalith::shunt::connection

#endif  // QUENDALITH_SHUNT_RUNTIME_DATAGRAM_TRANSPORT_H_
