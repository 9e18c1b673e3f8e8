/*
 * Links a TCP shard with the receiver of TransportEvents. Connect opens a client connection on the
 * shard and returns it wrapped in a TcpTransport. The shard's success and failure callbacks are
 * first offered to the receiver by connection pointer; what it does not claim is wrapped as
 * incoming or killed.
 */
#include "shunt/runtime/tcp_connector.h"

#include <new>

#include "shunt/negotiation/protocol_settings.h"
#include "shunt/runtime/tcp_transport.h"

namespace quendalith::shunt::connection {

qsl::unique_ptr<TransportConnector> TcpConnector::Create(TcpShard& shard) {
  auto connector = qsl::make_unique<TcpConnector>(shard);
  if (connector == nullptr) throw std::bad_alloc();
  return connector;
}

void TcpConnector::SetEvents(TransportEvents& events) {
  // Set before the shard learns of this receiver, because the callbacks use events_ without a null
  // check.
  events_ = &events;
  shard_.SetCallbacks(*this);
}

bool TcpConnector::Carries(const ProtocolSettings& requested) const {
  return requested.tcp_settings.has_value();
}

qsl::unique_ptr<Transport> TcpConnector::Connect(const netcore::Address& address,
                                                 const ClientConnectionParameters& parameters) {
  TcpShard::ClientParameters client;
  client.security = parameters.security_layer;
  client.trusted_certificate = parameters.deployment_certificate.value_or(qsl::string());
  // Read unchecked, so the settings must be ones for which Carries returns true.
  client.socket_count = parameters.requested_settings.tcp_settings->client.multiplex_level;
  client.timeout_ms = parameters.connection_timeout_ms;
  TcpConnection* connection = shard_.CreateClientConnection(address, client);
  auto transport = qsl::make_unique<TcpTransport>(connection);
  // Without a transport nothing would ever end the shard's connection.
  if (transport == nullptr) connection->KillConnection();
  return transport;
}

void TcpConnector::OnConnectionSuccess(TcpConnection* connection) {
  // A claimed connection must not be wrapped again: two TcpTransports would both kill it on
  // destruction.
  if (events_->OnTransportConnected(connection)) return;
  auto transport = qsl::make_unique<TcpTransport>(connection);
  if (transport == nullptr) {
    connection->KillConnection();  // out of memory: refuse the peer
    return;
  }
  events_->OnIncomingTransport(std::move(transport));
}

void TcpConnector::OnConnectionFailure(TcpConnection* connection,
                                       const ErrorT<ErrorCode>& error) {
  // Unclaimed, it has no transport whose destructor would end it.
  if (!events_->OnTransportFailed(connection, error)) connection->KillConnection();
}

}  // namespace quendalith::shunt::connection
