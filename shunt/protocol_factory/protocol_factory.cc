/*
 * Picks a protocol by looking at which optional settings block is present and hands the work to
 * that protocol's Create. The client and server entry points share this one selection, so the
 * choice cannot differ between the two ends for equal settings.
 */
#include "shunt/protocol_factory/protocol_factory.h"

#include "shunt/datagram/kcp_protocol.h"
#include "shunt/negotiation/protocol_settings.h"
#include "shunt/protocols/shove_connection.h"
#include "shunt/protocols/tcp_protocol.h"

namespace quendalith::shunt::protocol {
namespace {

connection::ProtocolResult Instantiate(connection::ProtocolInterface& interface,
                                       const ProtocolSettings& settings,
                                       const connection::InternalSettings& internal_settings) {
  // Several blocks may be set at once, so the order of these tests is the priority. Create's
  // result is final: a KCP block that is refused does not fall back to TCP, even if a TCP block is
  // present.
  if (settings.shove_settings.has_value()) {
    return ShoveProtocol::Create(interface, settings, internal_settings);
  }
  if (settings.kcp_settings.has_value()) {
    return KcpProtocol::Create(interface, settings, internal_settings);
  }
  if (settings.tcp_settings.has_value()) {
    return TcpProtocol::Create(interface, settings, internal_settings);
  }
  return MakeError(ErrorCode::INVALID_ARGUMENT, "Unsupported protocol");
}

}  // namespace

connection::ProtocolResult ProtocolFactoryImpl::InstantiateClientProtocol(
    connection::ProtocolInterface& interface, const ProtocolSettings& settings,
    const connection::InternalSettings& internal_settings) {
  return Instantiate(interface, settings, internal_settings);
}

connection::ProtocolResult ProtocolFactoryImpl::InstantiateServerProtocol(
    connection::ProtocolInterface& interface, const ProtocolSettings& settings,
    const connection::InternalSettings& internal_settings) {
  return Instantiate(interface, settings, internal_settings);
}

}  // namespace quendalith::shunt::protocol
