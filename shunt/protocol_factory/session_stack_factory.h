// Builds the datagram stack's session machinery for the client runtime:
// one shard coordinator per UDP socket and one session manager per UDP
// shard, the manager's other parameters at their defaults.
#ifndef QUENDALITH_SHUNT_PROTOCOL_FACTORY_SESSION_STACK_FACTORY_H_
#define QUENDALITH_SHUNT_PROTOCOL_FACTORY_SESSION_STACK_FACTORY_H_

#include "shunt/runtime/session_manager_interface.h"

namespace quendalith::shunt::datagram {

class UdpSessionStackFactory final : public SessionStackFactory {
 public:
  qsl::unique_ptr<ShardCoordinatorInterface> CreateShardCoordinator(
      DatagramLayer& layer, const logging::Logger& logger, InternalMetrics& metrics) override;
  // `coordinator` must be one this factory made.
  qsl::unique_ptr<SessionManagerInterface> CreateSessionManager(
      std::uint64_t shard_count, std::uint64_t shard_index, ShardCoordinatorInterface& coordinator,
      DatagramLayer& layer, const logging::Logger& logger, InternalMetrics& metrics) override;
};

}  // namespace quendalith::shunt::datagram

#endif  // QUENDALITH_SHUNT_PROTOCOL_FACTORY_SESSION_STACK_FACTORY_H_
