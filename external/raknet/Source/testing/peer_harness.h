// A started peer on 127.0.0.1 port 0 with bounded waits for packets, for
// tests and benchmarks.
#ifndef QUENDALITH_RAKNET_TESTING_PEER_HARNESS_H_
#define QUENDALITH_RAKNET_TESTING_PEER_HARNESS_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "external/raknet/Source/get_time.h"
#include "external/raknet/Source/rak_peer.h"

namespace RakNet::testing {

struct Received {
  // An owned copy, because WaitFor gives the packet back to the peer straight after recording it.
  std::vector<unsigned char> data;
  SystemAddress address;
  RakNetGUID guid;
};

class PeerHarness {
 public:
  // Start-up failure is not reported here but kept in `outcome`, which a test should check before
  // relying on the peer.
  PeerHarness(std::uint32_t max_connections, std::uint16_t incoming)
      : peer(std::make_unique<RakPeer>()) {
    SocketDescriptor descriptor(0, "127.0.0.1");
    outcome = peer->Startup(max_connections, &descriptor, 1, -99999);
    peer->SetMaximumIncomingConnections(incoming);
    // Port 0 lets the system pick a free port, so the real one is known only after Startup.
    port = peer->GetMyBoundAddress().GetPort();
  }
  SystemAddress Address() const { return SystemAddress("127.0.0.1", port); }

  // Returns the outcome of starting the attempt; whether the connection came about shows in
  // packets taken later by WaitFor.
  ConnectOutcome ConnectTo(std::uint16_t remote_port, const char* password = nullptr,
                           int password_length = 0, std::uint32_t interval_ms = 200) {
    return peer->Connect("127.0.0.1", remote_port, password, password_length, nullptr, 0, 3,
                         interval_ms, 0);
  }
  // Takes packets until one starts with `id` (true) or `timeout_ms` passes;
  // every packet taken is kept in `seen`.
  bool WaitFor(unsigned char id, std::uint32_t timeout_ms = 5000) {
    const TimeMS start = GetTimeMS();
    // With a `timeout_ms` of 0 the loop body does not run, so nothing is received. Packets already
    // in `seen` are not searched either.
    while (static_cast<std::uint32_t>(TimeMSElapsed(GetTimeMS(), start)) < timeout_ms) {
      Packet* packet = peer->Receive();
      if (packet == nullptr) {
        RakSleep(1);
        continue;
      }
      // Checks the length before reading the first byte, and decides the match while the packet
      // still exists, since it is deallocated below.
      const bool match = packet->length > 0 && packet->data[0] == id;
      seen.push_back({std::vector<unsigned char>(packet->data, packet->data + packet->length),
                      packet->systemAddress, packet->guid});
      peer->DeallocatePacket(packet);
      if (match) return true;
    }
    return false;
  }
  // After a successful WaitFor this is the matching packet. The pointer can dangle after the next
  // WaitFor, whose push_back may move the elements.
  const Received* Last() const { return seen.empty() ? nullptr : &seen.back(); }

  std::unique_ptr<RakPeer> peer;
  StartupOutcome outcome = StartupOk;
  std::uint16_t port = 0;
  std::vector<Received> seen;
};

}  // namespace RakNet::testing

#endif  // QUENDALITH_RAKNET_TESTING_PEER_HARNESS_H_
