#include "connection/connect_attempt.h"

namespace quendalith {

ModularConnectorFactory DefaultModularConnectorFactory() {
  return [](std::string_view, std::uint16_t, const shunt::ClientConnectionParameters&) -> StackConnector {
    return [](NetworkStackCallbacks) -> Result<EstablishedStack, shunt::ErrorCode> {
      return MakeError(shunt::ErrorCode::TRANSPORT, "the modular networking stack is not available");
    };
  };
}

}  // namespace quendalith
