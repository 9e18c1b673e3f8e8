// Builds the connection protocol that negotiation chose: shove, KCP or TCP,
// first match in that order; settings without any of them are refused with
// INVALID_ARGUMENT. A protocol's own creation error is returned unchanged.
// It sits above both protocol folders (shove and TCP in shunt/protocols, KCP
// in shunt/datagram, which builds on shunt/protocols).
#ifndef QUENDALITH_SHUNT_PROTOCOL_FACTORY_PROTOCOL_FACTORY_H_
#define QUENDALITH_SHUNT_PROTOCOL_FACTORY_PROTOCOL_FACTORY_H_

#include "shunt/runtime/connection_protocol.h"

namespace quendalith::shunt::protocol {

class ProtocolFactoryImpl final : public connection::ConnectionProtocolFactory {
 public:
  connection::ProtocolResult InstantiateClientProtocol(
      connection::ProtocolInterface& interface, const ProtocolSettings& settings,
      const connection::InternalSettings& internal_settings) override;
  connection::ProtocolResult InstantiateServerProtocol(
      connection::ProtocolInterface& interface, const ProtocolSettings& settings,
      const connection::InternalSettings& internal_settings) override;
};

}  // namespace quendalith::shunt::protocol

#endif  // QUENDALITH_SHUNT_PROTOCOL_FACTORY_PROTOCOL_FACTORY_H_
