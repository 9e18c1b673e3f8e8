#include "shunt/runtime/datagram_transport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "foundations/testing/socket.h"
#include "shunt/runtime/testing/connection.h"
#include "shunt/runtime/testing/socket_driver.h"
#include "shunt/runtime/udp_datagram_layer.h"

namespace quendalith::shunt::connection {
namespace {

using datagram::Session;
using datagram::UdpDatagramLayer;
using datagram::testing::RecordingSessionManager;
using netcore::Address;
using netcore::testing_support::BoundUdp;
using netcore::testing_support::Loopback;
using Bytes = std::vector<std::uint8_t>;

Session* const kSession = reinterpret_cast<Session*>(0x1000);

TEST(DatagramTransport, ForwardsToItsSessionAndKillsItOnlyWhenDestroyed) {
  RecordingSessionManager manager;
  {
    DatagramTransport transport(&manager, kSession);
    EXPECT_EQ(transport.key(), kSession);
    EXPECT_EQ(transport.description(), "UDP session 00000000000000ab");
    EXPECT_EQ(transport.payload_mtu(), 1100u);
    EXPECT_FALSE(transport.is_reliable());
    transport.Initiate();
    EXPECT_EQ(manager.initiated, std::vector<Session*>{kSession});
    transport.Cancel();
    transport.ApplyProtocolSettings(false, testing::NoSettings());
    EXPECT_TRUE(manager.killed.empty());
    transport.Send(qsl::small_devector<std::uint8_t>{1, 2}, 77);
    ASSERT_EQ(manager.sent.size(), 1u);
    EXPECT_EQ(manager.sent[0].first, kSession);
    EXPECT_EQ(manager.sent[0].second, (Bytes{1, 2}));
  }
  EXPECT_EQ(manager.killed, std::vector<Session*>{kSession});
}

// A batch holds what is sent until its end, except that once it holds
// kMaxBatchBytes it is handed on at once; nested batches end only with the
// outer one, and order is kept throughout.
TEST(DatagramTransport, BatchHoldsUntilItsEndOrUntilItIsFull) {
  RecordingSessionManager manager;
  DatagramTransport transport(&manager, kSession);
  const auto payload = [](int i) {
    const Bytes bytes(1000, static_cast<std::uint8_t>(i));
    return qsl::small_devector<std::uint8_t>(bytes.data(), bytes.size());
  };
  const int full = static_cast<int>((DatagramTransport::kMaxBatchBytes + 999) / 1000);
  {
    TransportBatch outer(&transport);
    {
      TransportBatch inner(&transport);
      for (int i = 0; i < full - 1; ++i) transport.Send(payload(i), 0);
    }
    EXPECT_TRUE(manager.sent.empty());
    transport.Send(payload(full - 1), 0);
    EXPECT_EQ(manager.sent.size(), static_cast<std::size_t>(full));
    transport.Send(payload(full), 0);
    transport.Send(payload(full + 1), 0);
    EXPECT_EQ(manager.sent.size(), static_cast<std::size_t>(full));
  }
  ASSERT_EQ(manager.sent.size(), static_cast<std::size_t>(full + 2));
  for (int i = 0; i < full + 2; ++i) {
    EXPECT_EQ(manager.sent[i].second, Bytes(1000, static_cast<std::uint8_t>(i))) << i;
  }
  // Outside a batch each payload leaves at once.
  transport.Send(payload(9), 0);
  EXPECT_EQ(manager.sent.size(), static_cast<std::size_t>(full + 3));
}

// HandOnBatch sends what the open batch holds and keeps the batch open;
// outside a batch nothing is held and it does nothing.
TEST(DatagramTransport, HandOnBatchSendsWhatIsHeldAndKeepsTheBatchOpen) {
  RecordingSessionManager manager;
  DatagramTransport transport(&manager, kSession);
  const auto payload = [](std::uint8_t i) { return qsl::small_devector<std::uint8_t>{i, i}; };
  transport.HandOnBatch();
  EXPECT_TRUE(manager.sent.empty());
  {
    TransportBatch batch(&transport);
    transport.HandOnBatch();
    EXPECT_TRUE(manager.sent.empty());
    transport.Send(payload(1), 0);
    transport.Send(payload(2), 0);
    transport.HandOnBatch();
    ASSERT_EQ(manager.sent.size(), 2u);
    transport.Send(payload(3), 0);
    EXPECT_EQ(manager.sent.size(), 2u);
  }
  ASSERT_EQ(manager.sent.size(), 3u);
  for (std::uint8_t i = 1; i <= 3; ++i) EXPECT_EQ(manager.sent[i - 1].second, (Bytes{i, i}));
}

// A deferred batch holds what it hands on (and what passes the batch limit)
// until the caller takes it after the batch's end; sends made while the
// taken output waits for the caller come after it, and a batch that was
// not deferred sends as before.
TEST(DatagramTransport, DeferredBatchLeavesOnlyWhenTakenAndInOrder) {
  RecordingSessionManager manager;
  DatagramTransport transport(&manager, kSession);
  const auto payload = [](std::uint8_t i) { return qsl::small_devector<std::uint8_t>{i, i}; };
  EXPECT_FALSE(transport.TakeHeldOutput());
  {
    TransportBatch batch(&transport);
    transport.DeferBatchSends();
    transport.Send(payload(1), 0);
    EXPECT_FALSE(transport.HeldOutputReady());
    transport.Send(payload(2), 0);
    transport.HandOnBatch();
    EXPECT_TRUE(transport.HeldOutputReady());
    transport.Send(payload(3), 0);
  }
  EXPECT_TRUE(manager.sent.empty());
  ASSERT_TRUE(transport.TakeHeldOutput());
  EXPECT_FALSE(transport.HeldOutputReady());
  EXPECT_TRUE(manager.sent.empty());
  transport.SendTakenOutput();
  ASSERT_EQ(manager.sent.size(), 3u);
  for (std::uint8_t i = 1; i <= 3; ++i) EXPECT_EQ(manager.sent[i - 1].second, (Bytes{i, i}));
  EXPECT_FALSE(transport.TakeHeldOutput());

  // The next batch, not deferred, sends at its end; the turn was given up.
  {
    TransportBatch batch(&transport);
    transport.Send(payload(4), 0);
  }
  ASSERT_EQ(manager.sent.size(), 4u);
  EXPECT_EQ(manager.sent[3].second, (Bytes{4, 4}));

  // Passing the batch limit marks the held output ready instead of sending.
  const Bytes big(1000, 7);
  {
    TransportBatch batch(&transport);
    transport.DeferBatchSends();
    while (!transport.HeldOutputReady()) {
      transport.Send(qsl::small_devector<std::uint8_t>(big.data(), big.size()), 0);
    }
  }
  EXPECT_EQ(manager.sent.size(), 4u);
  ASSERT_TRUE(transport.TakeHeldOutput());
  transport.SendTakenOutput();
  EXPECT_EQ(manager.sent.size(), 4 + (DatagramTransport::kMaxBatchBytes + 999) / 1000);
}

// Over a core: a run of messages whose protocol hands on a flush every few
// messages leaves in order, all of it, each send made while the core's
// mutex is free (another thread reads the core's state meanwhile; the
// wait is only a guard against hanging).
TEST(DatagramTransport, CoreRunsSendDeferredFlushesInOrderWithoutTheMutex) {
  RecordingSessionManager manager;
  testing::CoreFixture f(16);
  f.core.transport() = qsl::make_unique<DatagramTransport>(&manager, kSession);
  f.protocol->hand_on_every = 3;
  int sends_with_mutex_free = 0;
  // A blocked reader is waited for only once the run is over.
  std::vector<std::future<std::optional<std::int64_t>>> readers;
  bool blocked = false;
  manager.on_send = [&] {
    if (blocked) return;
    readers.push_back(std::async(std::launch::async, [&] { return f.core.next_update_us(); }));
    blocked = readers.back().wait_for(std::chrono::seconds(20)) != std::future_status::ready;
    if (!blocked) ++sends_with_mutex_free;
  };
  std::vector<Bytes> messages;
  std::vector<RawSend> raw;
  for (std::uint8_t i = 0; i < 10; ++i) messages.push_back(Bytes{0x0a, i});
  for (const Bytes& m : messages) raw.push_back(RawSend{m, 0});
  f.core.SendRawMessages(raw, true);
  ASSERT_EQ(manager.sent.size(), messages.size());
  EXPECT_EQ(sends_with_mutex_free, 10);
  for (std::size_t i = 0; i < messages.size(); ++i) {
    EXPECT_EQ(manager.sent[i].second, (Bytes{0x34, 0x0a, static_cast<std::uint8_t>(i)})) << i;
  }
}

// A session manager whose sessions send straight through a UDP layer to
// one peer (no session header), standing in for the datagram stack.
class LoopbackSessions final : public datagram::SessionManagerInterface {
 public:
  LoopbackSessions(UdpDatagramLayer& layer, Address peer) : layer_(layer), peer_(peer) {}
  void SetCallbacks(datagram::SessionCallbacks&) override {}
  Session* CreateClientSession(const netcore::Address&, const std::optional<qsl::string>&, SecurityLayer,
                               std::uint64_t) override {
    return nullptr;
  }
  void AllowNewIncomingConnections(bool, std::uint64_t) override {}
  void Tick() override {}
  void InputDatagram(Address, qsl::small_devector<std::uint8_t>) override {}
  void InputRoutedDatagram(std::uint64_t, Address, qsl::small_devector<std::uint8_t>) override {}
  void InitiateClientSession(Session*) override {}
  void KillSession(Session*) override {}
  void Send(Session*, qsl::small_devector<std::uint8_t> payload) override {
    EXPECT_TRUE(layer_.Send(peer_, payload.span()).ok());
  }
  std::uint64_t GetOutboundApplicationPayloadMtu(Session*) override {
    return layer_.GetOutboundDatagramPayloadMtu();
  }
  qsl::string GetSessionIdString(const Session*) const override { return "session"; }

 private:
  UdpDatagramLayer& layer_;
  Address peer_;
};

TEST(DatagramTransport, CarriesTheCoresPayloadsOverLoopbackUdp) {
  for (Address::Family family : {Address::Family::IPV4, Address::Family::IPV6}) {
    UdpDatagramLayer layer = UdpDatagramLayer::Create(BoundUdp(Loopback(family)), false).value();
    netcore::UdpSocket peer = BoundUdp(Loopback(family));
    LoopbackSessions sessions(layer, peer.local_address().value());

    testing::CoreFixture f;
    f.core.transport() = qsl::make_unique<DatagramTransport>(&sessions, kSession);
    EXPECT_EQ(f.protocol->interface().payload_mtu(),
              layer.GetOutboundDatagramPayloadMtu() - 1);
    f.core.SendRawMessage(Bytes{0x0a, 0x00}, 3, false);

    std::uint8_t buffer[2048];
    netcore::UdpRecvMessage slot{nullptr, buffer, false};
    ASSERT_EQ(peer.Receive({&slot, 1}).value(), 1u);
    EXPECT_EQ(Bytes(slot.buffer.begin(), slot.buffer.end()), (Bytes{0x34, 0x0a, 0x00}));
  }
}

}  // namespace
}  // namespace quendalith::shunt::connection
