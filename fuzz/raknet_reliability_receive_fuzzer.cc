// One reliability layer fed arbitrary datagrams (the input is split into
// datagrams at a length prefix), with updates between them: nothing it
// receives may crash it, and everything it delivers is freed.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "external/raknet/Source/reliability_layer.h"
#include "external/raknet/Source/testing/layer_pair.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  RakNet::ReliabilityLayer layer;
  layer.Reset(true, 576, false);
  layer.SetSplitMessageProgressInterval(2);
  layer.SetReassemblyLimits(1 << 20, 1000);
  RakNet::testing::CaptureSocket socket;
  RakNet::ReliabilityLayer::PluginList plugins;
  RakNet::BitStream scratch;
  const RakNet::SystemAddress remote("10.0.0.1", 1);
  RakNet::TimeUS now = RakNet::GetTimeUS() + 1000;
  // Something to acknowledge, so ACK datagrams find history.
  char message[600] = {};
  layer.Send(message, sizeof(message) * 8, RakNet::PriorityHigh, RakNet::ReliableOrdered, 1, true,
             576, now, 7);
  layer.Send(message, 40, RakNet::PriorityHigh, RakNet::UnreliableWithAckReceipt, 0, true, 576,
             now, 8);
  std::size_t at = 0;
  while (at < size) {
    const std::size_t length = data[at++];
    const std::size_t take = length < size - at ? length : size - at;
    std::vector<char> datagram(data + at, data + at + take);
    at += take;
    layer.HandleSocketReceiveFromConnectedPlayer(datagram.data(),
                                                 static_cast<std::uint32_t>(datagram.size()), remote,
                                                 plugins, 576, &socket, nullptr, now, scratch);
    now += 7000;
    layer.Update(&socket, remote, 576, now, 0, plugins, nullptr, scratch);
    unsigned char* out;
    while (layer.Receive(&out) != 0) RakNet::rakFree_Ex(out, __FILE__, __LINE__);
    socket.sent.clear();
  }
  return 0;
}
