#include "shunt/runtime/datagram_connector.h"

#include <new>

#include "shunt/negotiation/protocol_settings.h"
#include "shunt/runtime/datagram_transport.h"

namespace quendalith::shunt::connection {

qsl::unique_ptr<TransportConnector> DatagramConnector::Create(
    datagram::SessionManagerInterface& sessions) {
  auto connector = qsl::make_unique<DatagramConnector>(sessions);
  if (connector == nullptr) throw std::bad_alloc();
  return connector;
}

void DatagramConnector::SetEvents(TransportEvents& events) {
  events_ = &events;
  sessions_.SetCallbacks(*this);
}

bool DatagramConnector::Carries(const ProtocolSettings& requested) const {
  return !requested.tcp_settings.has_value();
}

qsl::unique_ptr<Transport> DatagramConnector::Connect(
    const netcore::Address& address, const ClientConnectionParameters& parameters) {
  datagram::Session* session =
      sessions_.CreateClientSession(address, parameters.deployment_certificate,
                                    parameters.security_layer, parameters.connection_timeout_ms);
  auto transport = qsl::make_unique<DatagramTransport>(&sessions_, session);
  if (transport == nullptr) {
    // Without a transport nothing would ever end the session.
    if (session != nullptr) sessions_.KillSession(session);
    return transport;
  }
  transported_.insert(session);
  return transport;
}

void DatagramConnector::OnEstablishmentSuccess(datagram::Session* session) {
  if (events_->OnTransportConnected(session)) return;
  auto transport = qsl::make_unique<DatagramTransport>(&sessions_, session);
  if (transport == nullptr) {
    sessions_.KillSession(session);  // out of memory: refuse the peer
    return;
  }
  transported_.insert(session);
  events_->OnIncomingTransport(std::move(transport));
}

void DatagramConnector::OnEstablishmentFailure(datagram::Session* session,
                                               const ErrorT<ErrorCode>& error) {
  if (events_->OnTransportFailed(session, error)) return;
  // A kill here would free a session at the next tick while a transport (of
  // an incoming negotiation, or of a connection whose record is gone but
  // whose owner still holds it) keeps using it.
  if (session != nullptr && !transported_.contains(session)) sessions_.KillSession(session);
}

}  // namespace quendalith::shunt::connection
