// Runs raw_client.py against a started peer: the client builds every
// request from the message layouts and checks each answer byte by byte.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "external/raknet/Source/rak_peer.h"

namespace {

TEST(RakNetRawClient, UnconnectedHandshakeMatchesTheLayouts) {
  const char* script = std::getenv("QW_RAKNET_CLIENT");
  ASSERT_NE(script, nullptr);
  RakNet::RakPeer peer;
  RakNet::SocketDescriptor descriptor(0, "127.0.0.1");
  ASSERT_EQ(peer.Startup(2, &descriptor, 1, -99999), RakNet::StartupOk);
  peer.SetMaximumIncomingConnections(2);
  peer.SetOfflinePingResponse("pong-data", 9);
  char command[512];
  std::snprintf(command, sizeof(command), "/usr/bin/python3 %s %u %016" PRIx64, script,
                peer.GetMyBoundAddress().GetPort(), peer.GetMyGUID().value);
  EXPECT_EQ(std::system(command), 0);
  peer.Shutdown(0, 0, RakNet::PriorityLow);
}

}  // namespace
