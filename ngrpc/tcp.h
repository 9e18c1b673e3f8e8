// The plain-TCP transport of the channel: scheme "http", a non-blocking
// socket, one system call per send or recv and no waiting except in
// connect (bounded by the budget) and in the optional wait.
#ifndef QUENDALITH_NGRPC_TCP_H_
#define QUENDALITH_NGRPC_TCP_H_

#include <cstdint>

#include "ngrpc/transport_callbacks.h"

namespace quendalith::ngrpc {

// Budget in ms for each connect (resolution and connection together,
// capped at seven days). No network work here; cannot fail.
TransportCallbacks CreateTcpTransport(std::uint64_t budget_ms);

}  // namespace quendalith::ngrpc

#endif  // QUENDALITH_NGRPC_TCP_H_
