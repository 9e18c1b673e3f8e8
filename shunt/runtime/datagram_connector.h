// The connection manager's way to a UDP shard's session manager: the
// manager's session callbacks, which wrap sessions in DatagramTransports
// and pass their events on as TransportEvents, and the maker of client
// sessions. Owned by the manager; the session manager must outlive it.
//
// A session behind a transport is killed by that transport's end alone:
// the connector remembers which sessions have one (until their OnKill) and
// never kills those on a failure the manager holds nothing for.
#ifndef QUENDALITH_SHUNT_RUNTIME_DATAGRAM_CONNECTOR_H_
#define QUENDALITH_SHUNT_RUNTIME_DATAGRAM_CONNECTOR_H_

#include <cstdint>

#include "foundations/qsl_containers.h"
#include "shunt/runtime/session_manager_interface.h"
#include "shunt/runtime/transport_connector.h"

namespace quendalith::shunt::connection {

class DatagramConnector final : public TransportConnector, public datagram::SessionCallbacks {
 public:
  explicit DatagramConnector(datagram::SessionManagerInterface& sessions) : sessions_(sessions) {}
  // Throws std::bad_alloc when there is no memory for it.
  static qsl::unique_ptr<TransportConnector> Create(datagram::SessionManagerInterface& sessions);

  // TransportConnector. Carries requests whose settings hold no TCP group.
  void SetEvents(TransportEvents& events) override;
  bool Carries(const ProtocolSettings& requested) const override;
  qsl::unique_ptr<Transport> Connect(const netcore::Address& address,
                                     const ClientConnectionParameters& parameters) override;
  void AllowNewIncomingConnections(bool allow, std::uint64_t timeout_ms) override {
    sessions_.AllowNewIncomingConnections(allow, timeout_ms);
  }
  concurrency::WakeEvent* wake_event() const override { return sessions_.wake_event(); }

  // datagram::SessionCallbacks, on the shard's thread. A session's payload
  // is handed over whole and carries no stream (0).
  void OnEstablishmentSuccess(datagram::Session* session) override;
  void OnEstablishmentFailure(datagram::Session* session, const ErrorT<ErrorCode>& error) override;
  void OnReceiveApplicationPayload(datagram::Session* session,
                                   qsl::small_devector<std::uint8_t>&& payload) override {
    events_->OnTransportReceivedOwned(session, std::move(payload), 0);
  }
  void OnKill(datagram::Session* session) override { transported_.erase(session); }
  void OnTick() override { events_->OnTick(); }
  std::uint64_t NextTickDelayMicros(std::uint64_t longest_us) override {
    return events_->NextTickDelayMicros(longest_us);
  }

 private:
  datagram::SessionManagerInterface& sessions_;
  TransportEvents* events_ = nullptr;
  // Sessions a DatagramTransport was made for, until their OnKill.
  qsl::unordered_set<const datagram::Session*> transported_;
};

}  // namespace quendalith::shunt::connection

#endif  // QUENDALITH_SHUNT_RUNTIME_DATAGRAM_CONNECTOR_H_
