// The modular networking stack behind the network layer's NetworkStack:
// a client runtime (ClientConnectionManager) with one TCP shard and the one
// connection it made. The connector runs the connection attempt on the
// calling (connect) thread and waits for its completion, which the client
// parameters' connection time-out bounds.
#ifndef QUENDALITH_CONNECTION_MODULAR_STACK_H_
#define QUENDALITH_CONNECTION_MODULAR_STACK_H_

#include <cstdint>
#include <memory>

#include "connection/network_stack.h"
#include "foundations/logger.h"
#include "foundations/qsl_containers.h"
#include "shunt/runtime/client_connection_manager.h"
#include "shunt/runtime/client_connection_parameters.h"

namespace quendalith {

// The runtime's parameters as the network layer sets them: one shard of the
// transport the requested settings ask for (TCP when they hold the TCP
// group, else UDP), 1 ms ticks, threads of its own, 5000 ms for graceful
// shutdowns.
shunt::ClientConnectionManager::Parameters ModularRuntimeParameters(
    const shunt::ClientConnectionParameters& client);

// A connector for NetworkLayer::Setup. The attempt's error (code and
// message) is returned unchanged. On success the configuration's layers end
// with "workerId:" and the worker id.
StackConnector ModularStackConnector(qsl::string host, std::uint16_t port,
                                     shunt::ClientConnectionParameters client,
                                     std::shared_ptr<logging::Logger> logger,
                                     shunt::BinaryLoggerParameters protocol_log);

}  // namespace quendalith

#endif  // QUENDALITH_CONNECTION_MODULAR_STACK_H_
