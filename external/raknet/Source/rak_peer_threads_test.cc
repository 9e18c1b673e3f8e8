// Two peers on loopback: connecting, data both ways, closing, losing a
// link, the refusals, offline pings, and repeated start-up and shutdown.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "external/raknet/Source/rak_peer.h"
#include "external/raknet/Source/testing/peer_harness.h"
#include "external/raknet/Source/testing/udp_relay.h"

namespace RakNet {
namespace {

using testing::PeerHarness;

// Joins a one-byte id and the text into one message, so "to server" travels as 10 bytes. Returns
// the result of SendList, which the tests treat as 0 when nothing was accepted. Ordered sends here
// all use channel 1, so their arrival order can be checked.
std::uint32_t SendUser(RakPeer& from, const SystemAddress& to, const std::string& text) {
  const char id = static_cast<char>(UserTransportData);
  const char* parts[2] = {&id, text.data()};
  const int lengths[2] = {1, static_cast<int>(text.size())};
  return from.SendList(parts, lengths, 2, PriorityMedium, ReliableOrdered, 1, to, false, 0);
}

// Drops the id byte that SendUser put in front. The message must hold at least one byte, since
// stepping past the start of an empty buffer is undefined.
std::string TextOf(const testing::Received& r) {
  return std::string(r.data.begin() + 1, r.data.end());
}

TEST(RakPeerLoopback, ConnectExchangeAndDisconnect) {
  PeerHarness server(4, 4);
  PeerHarness client(1, 0);
  ASSERT_EQ(server.outcome, StartupOk);
  ASSERT_EQ(client.outcome, StartupOk);
  EXPECT_NE(server.peer->GetMyGUID(), client.peer->GetMyGUID());

  ASSERT_EQ(client.ConnectTo(server.port), ConnectStarted);
  // Called straight after the first attempt, before any wait, so it meets an attempt that is still
  // pending and must not start a second one.
  EXPECT_EQ(client.ConnectTo(server.port), ConnectInProgress);
  ASSERT_TRUE(client.WaitFor(ConnectAccepted));
  EXPECT_EQ(client.Last()->guid, server.peer->GetMyGUID());
  EXPECT_EQ(client.Last()->data.size(), 96u);
  // The client can see its acceptance before the server has handled the confirmation, so the
  // server is waited for separately before its connections are counted.
  ASSERT_TRUE(server.WaitFor(ConnectConfirmed));
  EXPECT_EQ(server.Last()->guid, client.peer->GetMyGUID());
  EXPECT_EQ(client.ConnectTo(server.port), ConnectAlreadyConnected);
  EXPECT_EQ(client.peer->GetConnectionState(server.Address()), StateConnected);
  EXPECT_EQ(server.peer->NumberOfConnections(), 1);

  EXPECT_NE(SendUser(*client.peer, server.Address(), "to server"), 0u);
  ASSERT_TRUE(server.WaitFor(UserTransportData));
  EXPECT_EQ(TextOf(*server.Last()), "to server");
  // The test never chose the client's port, so the address for the reply is taken from the message
  // the server just received.
  const SystemAddress client_address = server.Last()->address;
  EXPECT_NE(SendUser(*server.peer, client_address, "to client"), 0u);
  ASSERT_TRUE(client.WaitFor(UserTransportData));
  EXPECT_EQ(TextOf(*client.Last()), "to client");

  // The first pong arrives shortly after connecting.
  for (int i = 0; i < 500 && client.peer->GetLastPing(server.Address()) == 0xFFFF; ++i) RakSleep(5);
  // 0xFFFF means no pong has been measured yet, while 0 is a valid result because a loopback round
  // trip can take less than a millisecond. The wait above gives up after 500 sleeps of 5 ms, about
  // 2.5 seconds, and the upper bound below then fails instead of the test hanging.
  EXPECT_GE(client.peer->GetLastPing(server.Address()), 0);
  EXPECT_LT(client.peer->GetLastPing(server.Address()), 0xFFFF);
  RakNetStatistics stats;
  ASSERT_NE(client.peer->GetStatistics(server.Address(), &stats), nullptr);
  EXPECT_GT(stats.total[ACTUAL_BYTES_SENT], 0u);
  EXPECT_EQ(client.peer->GetStatistics(SystemAddress("127.0.0.1", 1), &stats), nullptr);

  // Both sides report the closing to their own user. The server moves to CloseWhenAcked when the
  // notice arrives, and StepEntry queues a DisconnectNotice locally as it frees such an entry, so
  // the client need not get one back from the server.
  client.peer->CloseConnection(server.Address(), true, 0, PriorityLow);
  ASSERT_TRUE(server.WaitFor(DisconnectNotice));
  ASSERT_TRUE(client.WaitFor(DisconnectNotice));
  EXPECT_EQ(client.peer->GetConnectionState(server.Address()), StateDisconnected);
}

TEST(RakPeerLoopback, BlackHoledLinkIsLost) {
  PeerHarness server(2, 2);
  PeerHarness client(1, 0);
  testing::UdpRelay relay(server.port, {});
  client.peer->SetTimeoutTime(600, UNASSIGNED_SYSTEM_ADDRESS);
  server.peer->SetTimeoutTime(600, UNASSIGNED_SYSTEM_ADDRESS);
  // The client knows the server only by the relay's port, so later sends must use that address and
  // not server.Address().
  ASSERT_EQ(client.ConnectTo(relay.port()), ConnectStarted);
  ASSERT_TRUE(client.WaitFor(ConnectAccepted));
  ASSERT_TRUE(server.WaitFor(ConnectConfirmed));
  // Cut only after both ends are connected: StepEntry reports a dead link as ConnectionLost in
  // Connected mode, but as ConnectFailed while the attempt is still in Requested mode.
  relay.SetBlackHole(true);
  // Gives the client a reliable message that can never be acknowledged. The server sends nothing
  // itself and relies on the keep-alive: with a 600 ms timeout, StepEntry sends a reliable ping
  // once more than 300 ms have passed since the last reliable send, and that ping goes unanswered.
  SendUser(*client.peer, SystemAddress("127.0.0.1", relay.port()), "lost");
  EXPECT_TRUE(client.WaitFor(ConnectionLost, 10000));
  EXPECT_TRUE(server.WaitFor(ConnectionLost, 10000));
}

// One refused connection. A null server password leaves the server without one, a null client
// password is sent with length 0, and an incoming count of 0 leaves no slot to take.
struct Refusal {
  const char* name;
  const char* server_password;
  const char* client_password;
  std::uint16_t incoming;
  unsigned char expected;
};

class RakPeerRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(RakPeerRefusal, ClientIsTold) {
  const Refusal& c = GetParam();
  PeerHarness server(2, c.incoming);
  PeerHarness client(1, 0);
  if (c.server_password != nullptr) {
    server.peer->SetIncomingPassword(c.server_password, static_cast<int>(std::strlen(c.server_password)));
  }
  const int length = c.client_password == nullptr ? 0 : static_cast<int>(std::strlen(c.client_password));
  ASSERT_EQ(client.ConnectTo(server.port, c.client_password, length), ConnectStarted);
  ASSERT_TRUE(client.WaitFor(c.expected));
  // Looks through everything the client has seen, so an acceptance that came before the refusal
  // fails the test too.
  for (const auto& r : client.seen) EXPECT_NE(r.data[0], ConnectAccepted) << c.name;
  EXPECT_EQ(server.peer->NumberOfConnections(), 0);
}

// The name field becomes the suffix of the test name, so it must be unique and free of spaces and
// punctuation, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(
    Cases, RakPeerRefusal,
    ::testing::Values(Refusal{"WrongPassword", "secret", "guess", 2, PasswordRejected},
                      Refusal{"PasswordNotSet", nullptr, "abc", 2, PasswordRejected},
                      Refusal{"PasswordMissing", "secret", nullptr, 2, PasswordRejected},
                      Refusal{"NoIncomingSlots", nullptr, nullptr, 0, NoFreeSlots}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RakPeerLoopback, RightPasswordConnects) {
  PeerHarness server(2, 2);
  PeerHarness client(1, 0);
  server.peer->SetIncomingPassword("secret", 6);
  ASSERT_EQ(client.ConnectTo(server.port, "secret", 6), ConnectStarted);
  EXPECT_TRUE(client.WaitFor(ConnectAccepted));
}

TEST(RakPeerLoopback, OfflinePingAndPong) {
  PeerHarness server(2, 2);
  PeerHarness client(1, 0);
  server.peer->SetOfflinePingResponse("hello", 5);
  ASSERT_TRUE(client.peer->Ping("127.0.0.1", server.port, false));
  ASSERT_TRUE(client.WaitFor(OfflinePong));
  const auto& pong = client.Last()->data;
  // Five bytes come before the response text, so "hello" makes 5 + 5 = 10. The size is asserted
  // first because the next line steps five bytes into the buffer.
  ASSERT_EQ(pong.size(), 10u);
  EXPECT_EQ(std::string(pong.begin() + 5, pong.end()), "hello");
  EXPECT_EQ(client.Last()->guid, server.peer->GetMyGUID());
  ASSERT_TRUE(server.WaitFor(OfflinePing));
  EXPECT_EQ(server.Last()->guid, client.peer->GetMyGUID());
  // An unknown socket index names no socket.
  EXPECT_FALSE(client.peer->Ping("127.0.0.1", server.port, false, 7));
  EXPECT_FALSE(client.peer->SendOutOfBand("127.0.0.1", server.port, "x", 1, 7));
}

TEST(RakPeerLoopback, StartupOutcomes) {
  RakPeer peer;
  SocketDescriptor v6(0, "::1");
  v6.addressFamily = 10;
  EXPECT_EQ(peer.Startup(1, &v6, 1, -99999), StartupFamilyUnsupported);
  EXPECT_FALSE(peer.IsActive());
  SocketDescriptor v4(0, "127.0.0.1");
  // The refused start-ups share one peer with the successful one below, which shows that a failed
  // Startup leaves the peer able to start later.
  EXPECT_EQ(peer.Startup(1, nullptr, 1, -99999), StartupBadDescriptors);
  EXPECT_EQ(peer.Startup(0, &v4, 1, -99999), StartupBadMaxConnections);
  // Asks for more incoming connections than the peer will have in total. Startup with a maximum of
  // 1 must cut the 5 down to 1.
  peer.SetMaximumIncomingConnections(5);
  EXPECT_EQ(peer.Startup(1, &v4, 1, -99999), StartupOk);
  EXPECT_EQ(peer.GetMaximumIncomingConnections(), 1u);
  EXPECT_EQ(peer.Startup(1, &v4, 1, -99999), StartupAlreadyRunning);
  PeerHarness other(1, 0);
  // The other peer stays alive to the end of the test, so its port is still bound when the second
  // peer asks for it.
  SocketDescriptor busy(other.port, "127.0.0.1");
  RakPeer second;
  EXPECT_EQ(second.Startup(1, &busy, 1, -99999), StartupPortInUse);
}

// Start and stop repeatedly with traffic in flight: every thread and
// socket must be gone each time (ASan/TSan and the fd count tell).
TEST(RakPeerLoopback, StartupShutdownRepeatedlyWithTraffic) {
  PeerHarness server(4, 4);
  RakPeer client;
  for (int round = 0; round < 8; ++round) {
    SocketDescriptor descriptor(0, "127.0.0.1");
    ASSERT_EQ(client.Startup(1, &descriptor, 1, -99999), StartupOk);
    ASSERT_EQ(client.Connect("127.0.0.1", server.port, nullptr, 0, nullptr, 0, 3, 200, 0),
              ConnectStarted);
    for (int i = 0; i < 200; ++i) {
      // The result is ignored because early sends can precede the finished handshake. Text lengths
      // run from 100 to 299, so messages are 101 to 300 bytes with the id.
      SendUser(client, server.Address(), std::string(100 + i, 'x'));
      if (Packet* p = client.Receive()) client.DeallocatePacket(p);
      if (i % 20 == 0) RakSleep(1);
    }
    // Even rounds stop with a wait of 0 and odd rounds with 100, so both ways of stopping meet
    // unfinished traffic.
    client.Shutdown(round % 2 == 0 ? 0 : 100, 0, PriorityLow);
    EXPECT_FALSE(client.IsActive());
    EXPECT_EQ(client.Receive(), nullptr);
    EXPECT_EQ(client.SendList(nullptr, nullptr, 0, PriorityLow, Reliable, 0, server.Address(), false, 0), 0u);
  }
  // The last round already stopped the client, so this checks that a second Shutdown is harmless.
  client.Shutdown(0, 0, PriorityLow);
}

// Sends other than immediate ones are left to the update thread, whose
// cycle takes every send queued meanwhile: with that thread held (in the
// user update hook) a burst of 200 small messages leaves in a few
// datagrams, all arriving once and in order; an immediate send goes out
// on the calling thread while the update thread is still held.
TEST(RakPeerLoopback, BurstOfSendsSharesDatagramsAndImmediateSendsDoNotWait) {
  struct Hold {
    std::atomic<bool> hold{true};
    std::atomic<bool> held{false};
  };
  // Static so that the handler below can use the counter without a capture, and so that the hook's
  // context outlives both peers.
  static Hold hold;
  static std::atomic<int> datagrams{0};
  PeerHarness server(2, 2);
  PeerHarness client(1, 0);
  ASSERT_EQ(client.ConnectTo(server.port), ConnectStarted);
  ASSERT_TRUE(client.WaitFor(ConnectAccepted));
  ASSERT_TRUE(server.WaitFor(ConnectConfirmed));
  // Counts each datagram and returns true so that it is still processed; the burst could not
  // arrive otherwise.
  server.peer->SetIncomingDatagramEventHandler([](RNS2RecvStruct*) {
    datagrams.fetch_add(1);
    return true;
  });
  client.peer->SetUserUpdateThread(
      [](RakPeerInterface*, void* context) {
        Hold* h = static_cast<Hold*>(context);
        while (h->hold.load()) {
          h->held.store(true);
          RakSleep(1);
        }
      },
      &hold);
  // Waits up to about 5 seconds for the update thread to enter the hook. Messages queued before
  // that could leave in an ordinary cycle and spoil the datagram count.
  for (int i = 0; i < 5000 && !hold.held.load(); ++i) RakSleep(1);
  ASSERT_TRUE(hold.held.load());

  // An immediate send runs its own cycle: it arrives with the update
  // thread held.
  const char ping[3] = {static_cast<char>(UserTransportData), 'i', 'm'};
  // Uses channel 2, apart from the burst on channel 1, so neither ordering can hold the other up.
  ASSERT_NE(client.peer->Send(ping, 3, PriorityImmediate, ReliableOrdered, 2, server.Address(),
                              false),
            0u);
  ASSERT_TRUE(server.WaitFor(UserTransportData));
  EXPECT_EQ(TextOf(*server.Last()), "im");

  // Reset only after the immediate message has arrived, so its datagram is not counted with the
  // burst.
  datagrams.store(0);
  constexpr int kCount = 200;
  for (int i = 0; i < kCount; ++i) {
    ASSERT_NE(SendUser(*client.peer, server.Address(), std::to_string(i)), 0u);
  }
  hold.hold.store(false);
  server.seen.clear();
  int next = 0;
  // Each message must carry the next number, so a duplicate, gap or swap shows up as a mismatch. A
  // message that never comes ends the loop by timeout and leaves next below 200.
  while (next < kCount && server.WaitFor(UserTransportData)) {
    EXPECT_EQ(TextOf(*server.Last()), std::to_string(next));
    ++next;
  }
  EXPECT_EQ(next, kCount);
  // About 30 such messages fit a datagram; a few more datagrams may carry
  // ACKs or pings.
  EXPECT_LT(datagrams.load(), kCount / 4);
  client.peer->SetUserUpdateThread(nullptr, nullptr);
  server.peer->SetIncomingDatagramEventHandler(nullptr);
}

}  // namespace
}  // namespace RakNet
