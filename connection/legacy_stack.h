// The legacy networking stack behind the network layer's NetworkStack
// (connection types "Tcp", "RakNet", "Kcp"): one LegacyClient, connected on
// the connect thread within the attempt's deadline, and a reader thread of
// its own (pinned by the receive affinity mask) that hands every received
// message to the layer.
//
// The error callback is called exactly once: for the first failed receive
// or send, whichever comes first (a requested shutdown ends the reader's
// receive, which reports it).
#ifndef QUENDALITH_CONNECTION_LEGACY_STACK_H_
#define QUENDALITH_CONNECTION_LEGACY_STACK_H_

#include <memory>
#include <span>

#include "connection/legacy_client_parameters.h"
#include "connection/network_stack.h"
#include "foundations/basic_timeout.h"
#include "foundations/logger.h"
#include "shunt/legacy/legacy_client.h"
#include "shunt/negotiation/worker_configuration.h"

namespace quendalith {

// The worker configuration in a first message from the bridge, or PAYLOAD
// "failed to parse initial configuration received on client".
[[nodiscard]] Result<shunt::WorkerConfiguration, shunt::ErrorCode> ParseLegacyInitialConfiguration(
    std::span<const std::uint8_t> bytes);

// A connector for NetworkLayer::Setup. `parameters` views its token and
// certificate; the connector keeps copies of its own.
StackConnector LegacyStackConnector(qsl::string host, std::uint16_t port,
                                    const shunt::LegacyClient::Parameters& parameters,
                                    std::shared_ptr<logging::Logger> logger, Timeout deadline);

}  // namespace quendalith

#endif  // QUENDALITH_CONNECTION_LEGACY_STACK_H_
