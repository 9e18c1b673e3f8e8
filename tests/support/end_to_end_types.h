// The five connection types as the end-to-end suites run them: which far
// end each needs (the test runtime or the test bridge, and the bridge's
// transport) and whether it runs over UDP.
//
// Test support only; never linked into the library.
#ifndef QUENDALITH_TESTS_SUPPORT_END_TO_END_TYPES_H_
#define QUENDALITH_TESTS_SUPPORT_END_TO_END_TYPES_H_

#include <cstdint>

#include "quendalith/c_worker.h"

namespace quendalith::testing {

struct EndToEndType {
  const char* name;
  std::uint8_t connection_type;
  bool bridge;  // the test bridge (else the test runtime)
  bool udp;
  std::uint8_t bridge_transport;  // 2 TCP, 1 RakNet, 0 "Kcp"
};

inline constexpr EndToEndType kEndToEndTypes[] = {
    {"ModularTcp", ::worker::c::WORKER_NETWORK_CONNECTION_TYPE_MODULAR_TCP, false, false, 0},
    {"ModularKcp", ::worker::c::WORKER_NETWORK_CONNECTION_TYPE_MODULAR_KCP, false, true, 0},
    {"Tcp", ::worker::c::WORKER_NETWORK_CONNECTION_TYPE_TCP, true, false, 2},
    {"Kcp", ::worker::c::WORKER_NETWORK_CONNECTION_TYPE_KCP, true, true, 0},
    {"RakNet", ::worker::c::WORKER_NETWORK_CONNECTION_TYPE_RAKNET, true, true, 1},
};

// Connects `parameters` with `type`, insecure, one stream, no erasure
// coding: the plain form of each type.
inline void UsePlainType(const EndToEndType& type, ::worker::c::Worker_ConnectionParameters* parameters) {
  using namespace ::worker::c;  // NOLINT: the C API's names
  parameters->network.connection_type = type.connection_type;
  parameters->network.modular_tcp.security_type = WORKER_NETWORK_SECURITY_TYPE_INSECURE;
  parameters->network.modular_kcp.security_type = WORKER_NETWORK_SECURITY_TYPE_INSECURE;
  parameters->network.kcp.security_type = WORKER_NETWORK_SECURITY_TYPE_INSECURE;
  parameters->network.kcp.multiplex_level = 1;
  parameters->network.kcp.enable_erasure_codec = 0;
  parameters->network.tcp.multiplex_level = 1;
}

}  // namespace quendalith::testing

#endif  // QUENDALITH_TESTS_SUPPORT_END_TO_END_TYPES_H_
