// The security layer of a connection or session, as its peer announces it:
// 0 insecure, 1 encrypted (TLS over TCP, DTLS over UDP). Shared by the TCP
// layer, the datagram sessions and the connection runtime.
#ifndef QUENDALITH_FOUNDATIONS_SECURITY_LAYER_H_
#define QUENDALITH_FOUNDATIONS_SECURITY_LAYER_H_

#include <cstdint>

namespace quendalith::shunt {

using SecurityLayer = std::uint8_t;

}  // namespace quendalith::shunt

#endif  // QUENDALITH_FOUNDATIONS_SECURITY_LAYER_H_
