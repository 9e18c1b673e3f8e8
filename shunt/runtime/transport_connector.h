// How the connection manager reaches the transports of its shard without
// naming them. A TransportConnector stands for one kind of underlying
// machinery (a TCP shard, a UDP session manager): it makes client
// transports, and it is that machinery's callback receiver, turning its
// events into TransportEvents calls on the manager. tcp_connector.h and
// datagram_connector.h are the two; nothing else of the connection core
// sees a TCP connection or a UDP session.
//
// Events are keyed by the underlying object, as Transport::key() of its
// transport gives it. Every event and every connector call is made on the
// shard's thread, except wake_event(), which any thread may read.
#ifndef QUENDALITH_SHUNT_RUNTIME_TRANSPORT_CONNECTOR_H_
#define QUENDALITH_SHUNT_RUNTIME_TRANSPORT_CONNECTOR_H_

#include <cstdint>
#include <span>

#include "foundations/address.h"
#include "foundations/network_error_code.h"
#include "foundations/qsl_memory.h"
#include "foundations/result.h"
#include "foundations/small_devector.h"
#include "foundations/wake_event.h"
#include "shunt/runtime/client_connection_parameters.h"
#include "shunt/runtime/transport.h"

namespace quendalith::shunt::connection {

// The receiver of a connector's events (the shard's connection manager).
class TransportEvents {
 public:
  virtual ~TransportEvents() = default;

  // The transport of `key` is up. False when `key` is none the receiver
  // made with Connect: the connector then offers the peer's transport
  // through OnIncomingTransport.
  virtual bool OnTransportConnected(const void* key) = 0;
  // A transport a peer opened; the receiver owns it (dropping it ends it).
  virtual void OnIncomingTransport(qsl::unique_ptr<Transport> transport) = 0;
  // The transport failed: while being set up or, for a kind whose end shows
  // only as a failure, afterwards. False when the receiver holds nothing
  // for `key`: the connector disposes of the object its own way.
  virtual bool OnTransportFailed(const void* key, const ErrorT<ErrorCode>& error) = 0;
  // `message` is valid during the call only.
  virtual void OnTransportReceived(const void* key, std::span<const std::uint8_t> message,
                                   std::uint64_t stream) = 0;
  // The same with the bytes handed over; the receiver may keep them.
  virtual void OnTransportReceivedOwned(const void* key,
                                        qsl::small_devector<std::uint8_t>&& message,
                                        std::uint64_t stream) = 0;
  // An established transport ended.
  virtual void OnTransportDisconnected(const void* key, const ErrorT<ErrorCode>& error) = 0;
  // The shard's periodic turn, and how long it may wait before the next
  // (microseconds, at most `longest_us`).
  virtual void OnTick() = 0;
  virtual std::uint64_t NextTickDelayMicros(std::uint64_t longest_us) = 0;
};

class TransportConnector {
 public:
  virtual ~TransportConnector() = default;

  // Once, by the receiver, before the shard's first tick.
  virtual void SetEvents(TransportEvents& events) = 0;
  // Whether a client asking for `requested` connects through this kind.
  virtual bool Carries(const ProtocolSettings& requested) const = 0;
  // A client transport towards `address`, not yet initiated; null when
  // there was no memory for it. Its events come under its key.
  virtual qsl::unique_ptr<Transport> Connect(const netcore::Address& address,
                                             const ClientConnectionParameters& parameters) = 0;
  // Server role: whether the kind takes in new peers, with this set-up
  // time-out. Nothing for a kind that takes every peer.
  virtual void AllowNewIncomingConnections(bool allow, std::uint64_t timeout_ms) = 0;
  // The event that ends the shard's wait; null when it has none and ticks
  // every interval anyway.
  virtual concurrency::WakeEvent* wake_event() const = 0;
};

}  // namespace quendalith::shunt::connection

#endif  // QUENDALITH_SHUNT_RUNTIME_TRANSPORT_CONNECTOR_H_
