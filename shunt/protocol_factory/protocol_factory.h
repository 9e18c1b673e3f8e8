// Builds the connection protocol that negotiation chose: shove, KCP or TCP,
// first match in that order. KCP arrives with the datagram stack; until then
// it is refused with a clear INVALID_ARGUMENT error.
#ifndef QUENDALITH_SHUNT_PROTOCOLS_PROTOCOL_FACTORY_H_
#define QUENDALITH_SHUNT_PROTOCOLS_PROTOCOL_FACTORY_H_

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

#endif  // QUENDALITH_SHUNT_PROTOCOLS_PROTOCOL_FACTORY_H_
