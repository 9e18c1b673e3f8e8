// The response side of the gRPC channel: whatever a server sends after its
// SETTINGS frame, fed in chunks to one unary call over an in-memory
// transport. The first input byte picks the chunk size.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "ngrpc/testing/memory_transport.h"
#include "ngrpc/protocol_channel.h"

using namespace quendalith::ngrpc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  auto peer = std::make_shared<testing::MemoryPeer>();
  peer->chunk = 1 + data[0] % 64;
  peer->script = testing::ServerSettings() +
                 std::string(reinterpret_cast<const char*>(data + 1), size - 1);
  auto channel = ProtocolChannel::Create("fuzz.test", 443, testing::MemoryTransport(peer));
  if (!channel) return 0;
  peer->hold_until_sent = peer->sent.size();
  for (int i = 0; i < 2; ++i) {
    auto call = (*channel)->MakeCall("/f/m", ClientContext{});
    const std::uint8_t request[] = {1, 2, 3};
    quendalith::qsl::vector<std::uint8_t> response;
    if (call.Send(request, sizeof request)) (void)call.Receive(response);
    (void)call.Finish();
  }
  return 0;
}
