// Extension interface of the peer. A plug-in is attached to one peer and
// sees its traffic through hooks: attach and detach, start-up and shutdown,
// every packet the user is about to receive, connections made, closed and
// refused, datagrams sent and received outside connections, and (when it
// uses the reliability layer) the layer's notifications, messages and
// acknowledgements. Every hook does nothing by default; OnReceive lets the
// packet through.
//
// Threads: OnReceive, Update and the connection callbacks run on the thread
// that calls Receive; the reliability-layer and direct-socket hooks on the
// peer's update thread (and on the caller's thread for unconnected sends);
// OnPushBackPacket on whichever thread queues the packet. Hooks run while
// the peer holds a lock and must not attach or detach plug-ins.
#ifndef QUENDALITH_RAKNET_PLUGIN_INTERFACE2_H_
#define QUENDALITH_RAKNET_PLUGIN_INTERFACE2_H_

#include <cstdint>

#include "external/raknet/Source/get_time.h"
#include "external/raknet/Source/rak_net_types.h"
#include "external/raknet/Source/system_address.h"

namespace RakNet {

struct InternalPacket;
class RakPeerInterface;

enum PluginReceiveResult : int {
  RR_STOP_PROCESSING_AND_DEALLOCATE = 0,  // consumed: the peer frees the packet
  RR_CONTINUE_PROCESSING = 1,
  RR_STOP_PROCESSING = 2,  // consumed: the plug-in keeps the packet
};

enum PI2_LostConnectionReason : int {
  LCR_CLOSED_BY_USER = 0,
  LCR_DISCONNECTION_NOTIFICATION = 1,
  LCR_CONNECTION_LOST = 2,
};

enum PI2_FailedConnectionAttemptReason : int {
  FCAR_CONNECTION_ATTEMPT_FAILED = 0,
  FCAR_ALREADY_CONNECTED = 1,
  FCAR_NO_FREE_INCOMING_CONNECTIONS = 2,
  FCAR_SECURITY_PUBLIC_KEY_MISMATCH = 3,
  FCAR_CONNECTION_BANNED = 4,
  FCAR_INVALID_PASSWORD = 5,
  FCAR_INCOMPATIBLE_PROTOCOL = 6,
  FCAR_IP_RECENTLY_CONNECTED = 7,
  FCAR_REMOTE_SYSTEM_REQUIRES_PUBLIC_KEY = 8,
  FCAR_OUR_SYSTEM_REQUIRES_SECURITY = 9,
  FCAR_PUBLIC_KEY_MISMATCH = 10,
};

class PluginInterface2 {
 public:
  virtual ~PluginInterface2() = default;

  void SetRakPeerInterface(RakPeerInterface* peer) { rakPeerInterface_ = peer; }
  RakPeerInterface* GetRakPeerInterface() const { return rakPeerInterface_; }

  virtual void OnAttach() {}
  virtual void OnDetach() {}
  virtual void Update() {}
  virtual PluginReceiveResult OnReceive(Packet* /*packet*/) { return RR_CONTINUE_PROCESSING; }
  virtual void OnRakPeerStartup() {}
  virtual void OnRakPeerShutdown() {}
  virtual void OnClosedConnection(const SystemAddress& /*address*/, RakNetGUID /*guid*/,
                                  PI2_LostConnectionReason /*reason*/) {}
  virtual void OnNewConnection(const SystemAddress& /*address*/, RakNetGUID /*guid*/,
                               bool /*incoming*/) {}
  virtual void OnFailedConnectionAttempt(Packet* /*packet*/,
                                         PI2_FailedConnectionAttemptReason /*reason*/) {}
  virtual bool UsesReliabilityLayer() const { return false; }
  virtual void OnDirectSocketSend(const char* /*data*/, std::uint32_t /*bits*/,
                                  const SystemAddress& /*remote*/) {}
  virtual void OnDirectSocketReceive(const char* /*data*/, std::uint32_t /*bits*/,
                                     const SystemAddress& /*remote*/) {}
  virtual void OnPushBackPacket(const char* /*data*/, std::uint32_t /*bits*/,
                                const SystemAddress& /*remote*/) {}

  // Reliability-layer hooks.
  virtual void OnReliabilityLayerNotification(const char* /*text*/, std::uint32_t /*bits*/,
                                              const SystemAddress& /*remote*/, bool /*isError*/) {}
  virtual void OnInternalPacket(InternalPacket* /*message*/, std::uint32_t /*frame*/,
                                const SystemAddress& /*remote*/, TimeMS /*time*/,
                                int /*isSend*/) {}
  virtual void OnAck(std::uint32_t /*messageNumber*/, const SystemAddress& /*remote*/,
                     TimeMS /*time*/) {}

 private:
  RakPeerInterface* rakPeerInterface_ = nullptr;
};

}  // namespace RakNet

#endif  // QUENDALITH_RAKNET_PLUGIN_INTERFACE2_H_
