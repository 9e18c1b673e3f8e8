// Datagrams from an unknown sender into a started peer's routing: the
// unconnected handler and, for what it does not take, the address lookup.
#include <cstddef>
#include <cstdint>

#include "external/raknet/Source/rak_peer.h"

namespace {

RakNet::RakPeer* Peer() {
  static RakNet::RakPeer* peer = [] {
    auto* p = new RakNet::RakPeer();
    RakNet::SocketDescriptor descriptor(0, "127.0.0.1");
    p->Startup(4, &descriptor, 1, -99999);
    p->SetMaximumIncomingConnections(4);
    p->SetOfflinePingResponse("fuzz", 4);
    return p;
  }();
  return peer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > RakNet::kMaxDatagramBytes) return 0;
  // The sender's port comes from the input so that several senders show up;
  // answers go to loopback only.
  const std::uint16_t port = size > 0 ? static_cast<std::uint16_t>(40000 + data[size - 1]) : 40000;
  Peer()->InjectDatagram(RakNet::SystemAddress("127.0.0.1", port),
                         reinterpret_cast<const char*>(data), static_cast<std::uint32_t>(size));
  RakNet::Packet* packet;
  while ((packet = Peer()->Receive()) != nullptr) Peer()->DeallocatePacket(packet);
  return 0;
}
