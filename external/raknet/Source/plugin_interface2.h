// What the reliability layer tells plug-ins: diagnostic notifications of
// malformed input, each message it handles, and each acknowledged message
// number. Every hook does nothing by default.
#ifndef QUENDALITH_RAKNET_PLUGIN_INTERFACE2_H_
#define QUENDALITH_RAKNET_PLUGIN_INTERFACE2_H_

#include <cstdint>

#include "external/raknet/Source/get_time.h"
#include "external/raknet/Source/system_address.h"

namespace RakNet {

struct InternalPacket;

class PluginInterface2 {
 public:
  virtual ~PluginInterface2() = default;
  virtual void OnReliabilityLayerNotification(const char* /*text*/, std::uint32_t /*bits*/,
                                              const SystemAddress& /*remote*/, bool /*isError*/) {}
  virtual void OnInternalPacket(InternalPacket* /*message*/, std::uint32_t /*frame*/,
                                const SystemAddress& /*remote*/, TimeMS /*time*/,
                                int /*isSend*/) {}
  virtual void OnAck(std::uint32_t /*messageNumber*/, const SystemAddress& /*remote*/,
                     TimeMS /*time*/) {}
};

}  // namespace RakNet

#endif  // QUENDALITH_RAKNET_PLUGIN_INTERFACE2_H_
