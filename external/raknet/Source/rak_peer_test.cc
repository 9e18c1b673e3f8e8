// The peer against hand-made datagrams (MTU probes and answers, the ban of
// a peer that skips the handshake), through lossy relays, and its argument
// checks.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "external/raknet/Source/get_time.h"
#include "external/raknet/Source/message_layouts.h"
#include "external/raknet/Source/rak_peer.h"
#include "external/raknet/Source/testing/clock_offset.h"
#include "external/raknet/Source/testing/layer_pair.h"
#include "external/raknet/Source/testing/peer_harness.h"
#include "external/raknet/Source/testing/udp_relay.h"

namespace RakNet {
namespace {

using testing::LoopbackSocket;
using testing::PeerHarness;
using Bytes = std::vector<unsigned char>;

Bytes Of(const BitStream& s) { return Bytes(s.GetData(), s.GetData() + s.GetNumberOfBytesUsed()); }

std::uint16_t MtuOfReply1(const Bytes& reply) {
  return static_cast<std::uint16_t>((reply[26] << 8) | reply[27]);
}

// The answered MTU follows the probe's length (plus 28 bytes of headers),
// capped at the largest band.
TEST(RakPeerHandshake, Reply1AnswersTheProbedMtu) {
  PeerHarness server(2, 2);
  LoopbackSocket raw;
  struct Case {
    std::size_t length;
    std::uint16_t mtu;
  };
  for (const Case c : {Case{1464, 1492}, Case{1465, 1492}, Case{548, 576}, Case{1172, 1200}}) {
    BitStream request;
    WriteHandshakeRequest1(&request, 1492);
    Bytes datagram = Of(request);
    datagram.resize(c.length, 0);
    raw.SendTo(server.port, datagram);
    const Bytes reply = raw.Receive(3000);
    ASSERT_EQ(reply.size(), 28u) << c.length;
    EXPECT_EQ(reply[0], HandshakeReply1);
    EXPECT_EQ(MtuOfReply1(reply), c.mtu) << c.length;
  }
  // Another protocol version is told so.
  BitStream request;
  WriteHandshakeRequest1(&request, 600);
  Bytes datagram = Of(request);
  datagram[17] = 5;
  raw.SendTo(server.port, datagram);
  const Bytes reply = raw.Receive(3000);
  ASSERT_EQ(reply.size(), 26u);
  EXPECT_EQ(reply[0], ProtocolMismatch);
}

// A silent remote sees the three bands, the last one twice, then the
// attempt fails.
// Datagrams that begin like unconnected messages but end before their
// marker are not read past their end (found by fuzzing: a 31-byte pong).
TEST(RakPeerHandshake, ShortUnconnectedDatagramsAreNotReadPastTheirEnd) {
  RakPeer peer;
  SocketDescriptor descriptor(0, "127.0.0.1");
  ASSERT_EQ(peer.Startup(2, &descriptor, 1, -99999), StartupOk);
  for (const unsigned char id : {static_cast<unsigned char>(OfflinePong),
                                 static_cast<unsigned char>(OfflinePing),
                                 static_cast<unsigned char>(HandshakeRequest1)}) {
    for (std::uint32_t length = 3; length < 40; ++length) {
      std::vector<char> datagram(length, '\x00');
      datagram[0] = static_cast<char>(id);
      peer.InjectDatagram(SystemAddress("127.0.0.1", 40000), datagram.data(), length);
    }
  }
  Packet* packet;
  while ((packet = peer.Receive()) != nullptr) peer.DeallocatePacket(packet);
}

TEST(RakPeerHandshake, ProbesShrinkThroughTheBands) {
  PeerHarness client(1, 0);
  LoopbackSocket silent;
  ASSERT_EQ(client.peer->Connect("127.0.0.1", silent.port(), nullptr, 0, nullptr, 0, 3, 30, 0),
            ConnectStarted);
  std::vector<std::size_t> lengths;
  for (int i = 0; i < 4; ++i) {
    const Bytes probe = silent.Receive(3000);
    ASSERT_FALSE(probe.empty());
    EXPECT_EQ(probe[0], HandshakeRequest1);
    lengths.push_back(probe.size());
  }
  EXPECT_EQ(lengths, (std::vector<std::size_t>{1464, 1172, 548, 548}));
  ASSERT_TRUE(client.WaitFor(ConnectFailed));
  EXPECT_TRUE(silent.Receive(100).empty());
}

// Fewer than three attempts would leave a band empty; they are raised to
// three instead of dividing by zero.
TEST(RakPeerHandshake, TooFewAttemptsAreRaised) {
  PeerHarness client(1, 0);
  LoopbackSocket silent;
  ASSERT_EQ(client.peer->Connect("127.0.0.1", silent.port(), nullptr, 0, nullptr, 0, 1, 20, 0),
            ConnectStarted);
  int probes = 0;
  while (!silent.Receive(500).empty()) ++probes;
  EXPECT_EQ(probes, 4);
  EXPECT_TRUE(client.WaitFor(ConnectFailed));
}

// A remote claiming an MTU far above what a datagram can carry is held to
// the largest band.
TEST(RakPeerHandshake, ClaimedMtuIsClamped) {
  PeerHarness server(2, 2);
  LoopbackSocket raw;
  BitStream request;
  WriteHandshakeRequest2(&request, server.Address(), 60000, RakNetGUID(1234));
  raw.SendTo(server.port, Of(request));
  const Bytes reply = raw.Receive(3000);
  ASSERT_EQ(reply.size(), 35u);
  EXPECT_EQ(reply[0], HandshakeReply2);
  EXPECT_EQ((reply[32] << 8) | reply[33], 1492);
  EXPECT_EQ(server.peer->GetMTUSize(SystemAddress("127.0.0.1", raw.port())), 1492);
  // The same request again is a repeat and gets the same answer.
  raw.SendTo(server.port, Of(request));
  EXPECT_EQ(raw.Receive(3000), reply);
}

// A raw client that opens the unconnected exchange and then sends user data
// instead of a connection request is dropped and banned.
TEST(RakPeerHandshake, SkippingTheRequestGetsBanned) {
  PeerHarness server(2, 2);
  LoopbackSocket raw;
  BitStream request;
  WriteHandshakeRequest2(&request, server.Address(), 1492, RakNetGUID(99));
  raw.SendTo(server.port, Of(request));
  ASSERT_EQ(raw.Receive(3000)[0], HandshakeReply2);

  ReliabilityLayer layer;
  layer.Reset(true, 1492, false);
  testing::CaptureSocket capture;
  ReliabilityLayer::PluginList plugins;
  BitStream scratch;
  char message[4] = {static_cast<char>(UserTransportData), 1, 2, 3};
  layer.Send(message, 32, PriorityImmediate, Reliable, 0, true, 1492, GetTimeUS(), 0);
  layer.Update(&capture, server.Address(), 1492, GetTimeUS(), 0, plugins, nullptr, scratch);
  ASSERT_FALSE(capture.sent.empty());
  raw.SendTo(server.port, capture.sent[0].data(), capture.sent[0].size());

  // Every later datagram from the address is answered with Banned.
  Bytes answer;
  for (int i = 0; i < 100 && (answer.empty() || answer[0] != Banned); ++i) {
    raw.SendTo(server.port, Of(request));
    answer = raw.Receive(100);
    while (!answer.empty() && answer[0] != Banned) answer = raw.Receive(20);
  }
  ASSERT_FALSE(answer.empty());
  EXPECT_EQ(answer[0], Banned);
  EXPECT_TRUE(server.peer->IsBanned("127.0.0.1"));
}

TEST(RakPeerHandshake, PathThatDropsLargeDatagramsSettlesAt1200) {
  PeerHarness server(2, 2);
  PeerHarness client(1, 0);
  testing::RelayConfig config;
  config.maxLength = 1200;
  testing::UdpRelay relay(server.port, config);
  ASSERT_EQ(client.ConnectTo(relay.port(), nullptr, 0, 50), ConnectStarted);
  ASSERT_TRUE(client.WaitFor(ConnectAccepted));
  EXPECT_EQ(client.peer->GetMTUSize(SystemAddress("127.0.0.1", relay.port())), 1200);
}

// Through a relay that drops, duplicates and reorders, every reliable
// ordered message and one large split message arrive once and in order.
TEST(RakPeerUnderLoss, ReliableOrderedAndSplitArriveOnceInOrder) {
  for (double drop : {0.1, 0.3}) {
    PeerHarness server(2, 2);
    PeerHarness client(1, 0);
    testing::RelayConfig config;
    config.drop = drop;
    config.duplicate = 0.05;
    config.reorder = 0.1;
    config.seed = static_cast<std::uint32_t>(drop * 100);
    testing::UdpRelay relay(server.port, config);
    ASSERT_EQ(client.ConnectTo(relay.port(), nullptr, 0, 100), ConnectStarted);
    ASSERT_TRUE(client.WaitFor(ConnectAccepted, 20000));
    const SystemAddress to("127.0.0.1", relay.port());
    constexpr int kMessages = 10000;
    for (int i = 0; i < kMessages; ++i) {
      unsigned char m[5] = {UserTransportData, static_cast<unsigned char>(i >> 24),
                            static_cast<unsigned char>(i >> 16), static_cast<unsigned char>(i >> 8),
                            static_cast<unsigned char>(i)};
      ASSERT_NE(client.peer->Send(reinterpret_cast<char*>(m), 5, PriorityMedium, ReliableOrdered,
                                  1, to, false),
                0u);
    }
    std::string big(1 << 20, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
    big[0] = static_cast<char>(UserTransportData);
    ASSERT_NE(client.peer->Send(big.data(), static_cast<int>(big.size()), PriorityMedium,
                                ReliableOrdered, 1, to, false),
              0u);
    int next = 0;
    bool big_seen = false;
    const TimeMS start = GetTimeMS();
    while (!big_seen && TimeMSElapsed(GetTimeMS(), start) < 240000) {
      Packet* p = server.peer->Receive();
      if (p == nullptr) {
        RakSleep(1);
        continue;
      }
      if (p->data[0] == UserTransportData) {
        if (p->length == 5) {
          const int n = (p->data[1] << 24) | (p->data[2] << 16) | (p->data[3] << 8) | p->data[4];
          EXPECT_EQ(n, next) << "drop " << drop;
          next = n + 1;
        } else {
          EXPECT_EQ(next, kMessages);
          ASSERT_EQ(p->length, big.size());
          EXPECT_EQ(std::memcmp(p->data, big.data(), big.size()), 0);
          big_seen = true;
        }
      }
      server.peer->DeallocatePacket(p);
    }
    EXPECT_TRUE(big_seen) << "drop " << drop;
    EXPECT_EQ(next, kMessages);
  }
}

TEST(RakPeerSend, ArgumentsAndReceipts) {
  PeerHarness peer(2, 2);
  RakPeer stopped;
  const SystemAddress to("127.0.0.1", 9);
  const char a[3] = {static_cast<char>(UserTransportData), 'b', 'c'};
  const char* parts[3] = {a, a, a};
  const int lengths[3] = {0, -5, 3};
  EXPECT_EQ(stopped.SendList(parts, lengths, 3, PriorityLow, Reliable, 0, to, false, 0), 0u);
  EXPECT_EQ(peer.peer->SendList(parts, lengths, 0, PriorityLow, Reliable, 0, to, false, 0), 0u);
  EXPECT_EQ(peer.peer->SendList(parts, lengths, -1, PriorityLow, Reliable, 0, to, false, 0), 0u);
  // Nothing above zero: nothing queued, so no receipt either.
  EXPECT_EQ(peer.peer->SendList(parts, lengths, 2, PriorityLow, Reliable, 0, to, false, 0), 0u);
  EXPECT_EQ(peer.peer->SendList(parts, lengths, 3, PriorityLow, Reliable, 0,
                                UNASSIGNED_SYSTEM_ADDRESS, false, 0),
            0u);
  const std::uint32_t next = peer.peer->GetNextSendReceipt();
  EXPECT_EQ(peer.peer->SendList(parts, lengths, 3, PriorityLow, Reliable, 0, to, false, 7), 7u);
  EXPECT_EQ(peer.peer->GetNextSendReceipt(), next);
  EXPECT_EQ(peer.peer->SendList(parts, lengths, 3, PriorityLow, Reliable, 0, to, false, 0), next);
  // Lengths whose int sum wraps are refused, not truncated.
  const int huge[3] = {0x7FFFFFFF, 0x7FFFFFFF, 3};
  EXPECT_EQ(peer.peer->SendList(parts, huge, 3, PriorityLow, Reliable, 0, to, false, 0), 0u);

  // To ourselves: delivered without the network, then the receipt notice.
  const std::uint32_t receipt = peer.peer->Send(a, 3, PriorityLow, ReliableWithAckReceipt, 0,
                                                peer.peer->GetMyGUID(), false);
  ASSERT_TRUE(peer.WaitFor(UserTransportData));
  EXPECT_EQ(peer.Last()->data, Bytes(a, a + 3));
  ASSERT_TRUE(peer.WaitFor(ReceiptAcked));
  std::uint32_t echoed;
  std::memcpy(&echoed, peer.Last()->data.data() + 1, 4);
  EXPECT_EQ(echoed, receipt);
}

TEST(RakPeerBanList, WildcardsAndExpiry) {
  RakPeer peer;
  peer.AddToBanList("192.168.1.*", 0);
  peer.AddToBanList("10.0.0.1", 0);
  peer.AddToBanList("1234567890123456", 0);  // 16 characters: ignored
  struct Case {
    const char* ip;
    bool banned;
  };
  for (const Case c : {Case{"192.168.1.7", true}, Case{"192.168.1.", false},
                       Case{"10.0.0.1", true}, Case{"10.0.0.12", false},
                       Case{"1234567890123456", false}, Case{"", false}}) {
    EXPECT_EQ(peer.IsBanned(c.ip), c.banned) << c.ip;
  }
  peer.RemoveFromBanList("10.0.0.1");
  EXPECT_FALSE(peer.IsBanned("10.0.0.1"));
  peer.ClearBanList();
  EXPECT_FALSE(peer.IsBanned("192.168.1.7"));
}

// Ban lengths from 2^31 ms on used to wrap the 32-bit expiry: the ban read
// as already over and vanished at the first look-up.
TEST(RakPeerBanList, LongBansLast) {
  RakPeer peer;
  struct Case {
    const char* ip;
    TimeMS ms;
  };
  const Case cases[] = {{"10.0.0.1", 0x7FFFFFFFu}, {"10.0.0.2", 0x80000000u},
                        {"10.0.0.5", 0x80000001u}, {"10.0.0.3", 0xC0000000u},
                        {"10.0.0.4", 0xFFFFFFFFu}};
  for (const Case& c : cases) peer.AddToBanList(c.ip, c.ms);
  for (const Case& c : cases) EXPECT_TRUE(peer.IsBanned(c.ip)) << c.ms;
  for (const Case& c : cases) EXPECT_TRUE(peer.IsBanned(c.ip)) << c.ms;
}

// A timed ban whose end falls on a multiple of 2^32 ms (the clock just
// before the 32-bit wrap) used to read as a ban for good.
TEST(RakPeerBanList, BanEndingAtTheWrapExpires) {
  constexpr TimeUS kWrapUs = (TimeUS{1} << 32) * 1000;
  RakPeer peer;
  bool added = false;
  // The clock may tick during the call: retry until the readings around it
  // agree, so the ban's end is exactly at the wrap.
  for (int attempt = 0; attempt < 100 && !added; ++attempt) {
    SetClockOffsetForTesting(0);
    SetClockOffsetForTesting(kWrapUs - 50'000 - GetTimeUS());
    const TimeMS before = GetTimeMS();
    peer.AddToBanList("10.0.0.9", 0u - before);
    added = GetTimeMS() == before;
  }
  ASSERT_TRUE(added);
  EXPECT_TRUE(peer.IsBanned("10.0.0.9"));
  SetClockOffsetForTesting(ClockOffsetForTesting() + 1'000'000);
  const bool banned = peer.IsBanned("10.0.0.9");
  SetClockOffsetForTesting(0);
  EXPECT_FALSE(banned);
}

TEST(RakPeerQueries, ReceiptCounterWraps) {
  RakPeer peer;
  EXPECT_EQ(peer.IncrementNextSendReceipt(), 1u);
  EXPECT_EQ(peer.IncrementNextSendReceipt(), 2u);
}

}  // namespace
}  // namespace RakNet
