/*
 * Constructs the concrete ShardCoordinator and SessionManager and returns them as owning pointers
 * to their interfaces; a coordinator made here comes back in as an argument for the session
 * managers that use it.
 */
#include "shunt/protocol_factory/session_stack_factory.h"

#include "shunt/datagram/session_manager.h"
#include "shunt/datagram/shard_coordinator.h"

namespace quendalith::shunt::datagram {

qsl::unique_ptr<ShardCoordinatorInterface> UdpSessionStackFactory::CreateShardCoordinator(
    DatagramLayer& layer, const logging::Logger& logger, InternalMetrics& metrics) {
  return qsl::make_unique<ShardCoordinator>(layer, logger, metrics);
}

qsl::unique_ptr<SessionManagerInterface> UdpSessionStackFactory::CreateSessionManager(
    std::uint64_t shard_count, std::uint64_t shard_index, ShardCoordinatorInterface& coordinator,
    DatagramLayer& layer, const logging::Logger& logger, InternalMetrics& metrics) {
  SessionManager::Parameters parameters;
  parameters.shard_count = shard_count;
  parameters.shard_index = shard_index;
  // The downcast has no run-time check: with another implementation of ShardCoordinatorInterface
  // the behaviour is undefined.
  return qsl::make_unique<SessionManager>(parameters, static_cast<ShardCoordinator&>(coordinator), layer,
                                          logger, metrics);
}

}  // namespace quendalith::shunt::datagram
