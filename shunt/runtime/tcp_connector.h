// The connection manager's way to a TCP shard: the shard's callback
// receiver, which wraps its connections in TcpTransports and passes its
// events on as TransportEvents, and the maker of client connections. Owned
// by the manager; the shard must outlive it.
#ifndef QUENDALITH_SHUNT_RUNTIME_TCP_CONNECTOR_H_
#define QUENDALITH_SHUNT_RUNTIME_TCP_CONNECTOR_H_

#include <cstdint>
#include <span>

#include "shunt/runtime/transport_connector.h"
#include "shunt/tcp/tcp_shard.h"

namespace quendalith::shunt::connection {

class TcpConnector final : public TransportConnector, public TcpShard::Callbacks {
 public:
  explicit TcpConnector(TcpShard& shard) : shard_(shard) {}
  // Throws std::bad_alloc when there is no memory for it.
  static qsl::unique_ptr<TransportConnector> Create(TcpShard& shard);

  // TransportConnector. Carries requests whose settings hold the TCP group.
  void SetEvents(TransportEvents& events) override;
  bool Carries(const ProtocolSettings& requested) const override;
  qsl::unique_ptr<Transport> Connect(const netcore::Address& address,
                                     const ClientConnectionParameters& parameters) override;
  // A TCP shard takes every connection its server hands it.
  void AllowNewIncomingConnections(bool, std::uint64_t) override {}
  concurrency::WakeEvent* wake_event() const override { return &shard_.wake_event(); }

  // TcpShard::Callbacks, on the shard's thread.
  void OnConnectionSuccess(TcpConnection* connection) override;
  // A connection the manager holds nothing for is killed.
  void OnConnectionFailure(TcpConnection* connection, const ErrorT<ErrorCode>& error) override;
  void OnReceive(TcpConnection* connection, std::span<const std::uint8_t> message,
                 std::uint64_t stream) override {
    events_->OnTransportReceived(connection, message, stream);
  }
  void OnReceiveOwned(TcpConnection* connection, ByteBuffer&& message,
                      std::uint64_t stream) override {
    events_->OnTransportReceivedOwned(connection, std::move(message), stream);
  }
  void OnDisconnect(TcpConnection* connection, const ErrorT<ErrorCode>& error) override {
    events_->OnTransportDisconnected(connection, error);
  }
  void OnTick() override { events_->OnTick(); }
  std::uint64_t NextTickDelayMicros(std::uint64_t longest_us) override {
    return events_->NextTickDelayMicros(longest_us);
  }

 private:
  TcpShard& shard_;
  TransportEvents* events_ = nullptr;
};

}  // namespace quendalith::shunt::connection

#endif  // QUENDALITH_SHUNT_RUNTIME_TCP_CONNECTOR_H_
