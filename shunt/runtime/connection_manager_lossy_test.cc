// The connection manager over UDP sessions on the seeded lossy network:
// negotiation requests and graceful shutdowns travel outside any reliable
// protocol, so the manager resends them until they get through. Each case
// also drops the first copies of the message it is about, so the resend is
// certain whatever the seed does.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "foundations/testing/socket.h"
#include "shunt/datagram/session_header.h"
#include "shunt/datagram/session_manager.h"
#include "shunt/runtime/datagram_connector.h"
#include "shunt/runtime/testing/connection_manager.h"
#include "shunt/runtime/connection_message.h"
#include "tests/support/lossy_network.h"

namespace quendalith::shunt::connection {
namespace {

using datagram::Session;
using quendalith::testing::LossyNetwork;
using quendalith::testing::LossyOptions;
using testing::Event;
using testing::RecordingPeer;
using Type = ConnectionMessage::Type;

netcore::Address Ip4(std::uint16_t port) {
  return netcore::testing_support::Loopback(netcore::Address::Family::IPV4, port);
}

// Passes everything to a real session manager, counts the connection
// messages sent by type and drops the first `drop` of type `dropped`.
class DroppingSessions final : public datagram::SessionManagerInterface {
 public:
  explicit DroppingSessions(datagram::SessionManagerInterface& inner) : inner_(inner) {}

  void SetCallbacks(datagram::SessionCallbacks& callbacks) override {
    this->callbacks = &callbacks;
    inner_.SetCallbacks(callbacks);
  }
  Session* CreateClientSession(const netcore::Address& peer,
                               const std::optional<qsl::string>& certificate,
                               SecurityLayer security_layer, std::uint64_t timeout_ms) override {
    last_created = inner_.CreateClientSession(peer, certificate, security_layer, timeout_ms);
    return last_created;
  }
  void AllowNewIncomingConnections(bool allow, std::uint64_t timeout_ms) override {
    inner_.AllowNewIncomingConnections(allow, timeout_ms);
  }
  void Tick() override { inner_.Tick(); }
  concurrency::WakeEvent* wake_event() override { return inner_.wake_event(); }
  void InputDatagram(netcore::Address sender, qsl::small_devector<std::uint8_t> bytes) override {
    inner_.InputDatagram(std::move(sender), std::move(bytes));
  }
  void InputRoutedDatagram(std::uint64_t id, netcore::Address sender,
                           qsl::small_devector<std::uint8_t> bytes) override {
    inner_.InputRoutedDatagram(id, std::move(sender), std::move(bytes));
  }
  void InitiateClientSession(Session* session) override { inner_.InitiateClientSession(session); }
  void KillSession(Session* session) override { inner_.KillSession(session); }
  void Send(Session* session, qsl::small_devector<std::uint8_t> payload) override {
    const auto type = static_cast<Type>(payload.empty() ? 0xff : payload[0] & 7);
    const int n = ++sent_[static_cast<std::size_t>(type) & 7];
    if (type == dropped && n <= drop) return;
    inner_.Send(session, std::move(payload));
  }
  std::uint64_t GetOutboundApplicationPayloadMtu(Session* session) override {
    return inner_.GetOutboundApplicationPayloadMtu(session);
  }
  qsl::string GetSessionIdString(const Session* session) const override {
    return inner_.GetSessionIdString(session);
  }

  int sent(Type type) const { return sent_[static_cast<std::size_t>(type)]; }

  Type dropped = Type::kHeartbeat;
  int drop = 0;
  datagram::SessionCallbacks* callbacks = nullptr;
  Session* last_created = nullptr;

 private:
  datagram::SessionManagerInterface& inner_;
  int sent_[8] = {};
};

// One end: a lossy endpoint, its session manager (insecure sessions) behind
// the dropping wrapper, and a connection manager over it.
struct Node {
  Node(LossyNetwork& network, std::uint16_t port, const ProtocolReconciliator* reconciliator)
      : layer(network.CreateEndpoint(Ip4(port))),
        logger(std::make_shared<logging::Logger>(logging::LogsinkConfigs{})),
        datagram_coordinator(*layer, *logger, metrics),
        sessions({}, datagram_coordinator, *layer, *logger, metrics),
        dropping(sessions),
        coordinator(metrics, global_state),
        manager(factory, reconciliator, coordinator, DatagramConnector::Create(dropping), *logger,
                metrics) {}

  void Pump() {
    dropping.Tick();
    for (;;) {
      auto received = layer->Receive(std::nullopt);
      if (!received.ok()) return;
      dropping.InputDatagram(*received->sender,
                             qsl::small_devector<std::uint8_t>(received->bytes));
    }
  }

  std::unique_ptr<datagram::DatagramLayer> layer;
  std::shared_ptr<logging::Logger> logger;
  InternalMetrics metrics;
  datagram::ShardCoordinator datagram_coordinator;
  datagram::SessionManager sessions;
  DroppingSessions dropping;
  GlobalProtocolState global_state;
  protocol::ProtocolFactoryImpl factory;
  ConnectionManager::ShardCoordinator coordinator;
  ConnectionManager manager;
};

ClientConnectionParameters KcpClient(const std::string& token) {
  ClientConnectionParameters p;
  p.session_token = token;
  p.security_layer = kInsecureSecurityLayer;
  p.requested_settings.kcp_settings.emplace();
  p.requested_settings.kcp_settings->client.multiplex_level = 1;
  p.requested_settings.kcp_settings->server.multiplex_level = 1;
  p.requested_settings.flow_control.emplace();
  for (auto* general : {&p.requested_settings.general_upstream,
                        &p.requested_settings.general_downstream}) {
    general->emplace();
    // Long deadlines: the close must come from an acknowledgement, not a
    // time-out.
    (*general)->shutdown_timeout_ms = 10000;
    (*general)->shutdown_retry_interval_ms = 100;
  }
  p.negotiation_resend_interval_ms = 50;
  p.connection_timeout_ms = 10000;
  return p;
}

struct Link {
  explicit Link(std::uint64_t seed)
      : network(Options(seed)),
        reconciliator(testing::TestProtocolLimits(1 << 24)),
        server(network, 5000, &reconciliator),
        client(network, 4000, nullptr) {
    server.manager.AllowNewIncomingConnections(true, 10000);
  }
  static LossyOptions Options(std::uint64_t seed) {
    LossyOptions options;
    options.seed = seed;
    options.loss = 0.2;
    options.duplicate = 0.05;
    options.reorder = 0.1;
    options.max_delay_ms = 2;
    return options;
  }
  // Announces a worker, starts the client and pumps until both sides are
  // connected (false on the hang guard).
  bool Connect() {
    auto handle = server.coordinator.AnnounceServerConnection(
        "token", testing::TestWorker("w"), {}, server_peer, server.logger,
        std::make_shared<InternalMetrics>(), 10000);
    if (!handle.ok()) return false;
    server_peer.SetHandle(std::move(handle.value()));
    client_handle = client.manager.InitiateClientConnection(
        Ip4(5000), KcpClient("token"), client_peer, client.logger,
        std::make_shared<InternalMetrics>(), {});
    return Pump([&] {
      return !client_peer.events().empty() && !server_peer.events().empty();
    });
  }
  template <typename Done>
  bool Pump(Done&& done) {
    return testing::PumpUntil(
        [&] {
          client.Pump();
          server.Pump();
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        },
        done);
  }

  LossyNetwork network;
  ProtocolReconciliator reconciliator;
  Node server;
  Node client;
  RecordingPeer server_peer;
  RecordingPeer client_peer;
  ConnectionManager::Connection client_handle;
};

bool Succeeded(RecordingPeer& peer) {
  auto events = peer.events();
  return events.size() == 1 && events[0].kind == Event::kSuccess;
}

TEST(ConnectionManagerLossy, NegotiationRequestIsResentUntilItGetsThrough) {
  std::uint64_t dropped = 0;
  for (std::uint64_t seed : {1, 2, 3}) {
    SCOPED_TRACE(seed);
    Link link(seed);
    link.client.dropping.dropped = Type::kNegotiationFragment;
    link.client.dropping.drop = 2;
    ASSERT_TRUE(link.Connect());
    EXPECT_TRUE(Succeeded(link.client_peer));
    EXPECT_TRUE(Succeeded(link.server_peer));
    EXPECT_GE(link.client.dropping.sent(Type::kNegotiationFragment), 3);

    // The connection carries data once negotiated.
    const testing::Bytes hello = testing::B("hello");
    link.client_handle.SendRaw(hello, 0, true);
    link.client_handle.Flush();
    ASSERT_TRUE(link.Pump([&] { return !link.server_peer.received().empty(); }));
    EXPECT_EQ(link.server_peer.received()[0], hello);
    dropped += link.network.counters().dropped;
  }
  EXPECT_GT(dropped, 0u);  // the seeds do lose datagrams
}

// A shard that sleeps until its next deadline learns of work from other
// threads only through its wake event: a server connection must signal it
// as a client connection does, or a shutdown or an earlier update waits
// for the shard's longest sleep.
TEST(ConnectionManagerLossy, ServerConnectionWakesItsShard) {
  Link link(1);
  ASSERT_TRUE(link.Connect());
  ASSERT_TRUE(Succeeded(link.server_peer));
  for (auto* node : {&link.server, &link.client}) {
    concurrency::WakeEvent* wake = node->sessions.wake_event();
    ASSERT_NE(wake, nullptr);
    wake->BeginWait();
    (void)wake->TakeWake();
    (void)wake->EndWait();
  }
  link.server_peer.handle.RequestShutdown({ErrorCode::LOCAL_SHUTDOWN, "wake"});
  link.client_handle.RequestShutdown({ErrorCode::LOCAL_SHUTDOWN, "wake"});
  for (auto* node : {&link.server, &link.client}) {
    concurrency::WakeEvent* wake = node->sessions.wake_event();
    wake->BeginWait();
    EXPECT_TRUE(wake->TakeWake()) << (node == &link.server ? "server" : "client");
    (void)wake->EndWait();
  }
}

TEST(ConnectionManagerLossy, ServerShutdownIsResentAndTheCloseCompletes) {
  std::uint64_t dropped = 0;
  for (std::uint64_t seed : {1, 2, 3}) {
    SCOPED_TRACE(seed);
    Link link(seed);
    ASSERT_TRUE(link.Connect());
    ASSERT_TRUE(Succeeded(link.client_peer));
    ASSERT_TRUE(Succeeded(link.server_peer));

    link.server.dropping.dropped = Type::kGracefulShutdown;
    link.server.dropping.drop = 2;
    link.server_peer.handle.RequestShutdown({ErrorCode::LOCAL_SHUTDOWN, "maintenance"});
    // Complete: the client saw the text and the server got an
    // acknowledgement (its record is gone long before the 10 s deadline).
    ASSERT_TRUE(link.Pump([&] {
      const auto& counts = link.server.manager.counts();
      return link.client_peer.events().size() == 2 && counts.active == 0 &&
             counts.terminating == 0;
    }));
    const Event end = link.client_peer.events()[1];
    EXPECT_EQ(end.kind, Event::kDisconnect);
    EXPECT_EQ(end.code, ErrorCode::REMOTE_SHUTDOWN);
    EXPECT_EQ(end.message, "the server shutdown with message: LOCAL_SHUTDOWN: maintenance");
    EXPECT_GE(link.server.dropping.sent(Type::kGracefulShutdown), 3);
    EXPECT_GE(link.client.dropping.sent(Type::kGracefulShutdownAck), 1);
    dropped += link.network.counters().dropped;
  }
  EXPECT_GT(dropped, 0u);
}

// An established session that fails (a DTLS peer's close, a layer's fatal
// error) ends its connection with a disconnect, as a TCP transport's end
// does, instead of closing it unannounced.
TEST(ConnectionManagerLossy, FailedSessionOfAConnectedConnectionDisconnectsIt) {
  Link link(11);
  ASSERT_TRUE(link.Connect());
  ASSERT_TRUE(Succeeded(link.client_peer));
  ASSERT_NE(link.client.dropping.last_created, nullptr);
  link.client.dropping.callbacks->OnEstablishmentFailure(
      link.client.dropping.last_created,
      MakeError(ErrorCode::REMOTE_SHUTDOWN, "DTLS session closed by peer"));
  ASSERT_TRUE(link.Pump([&] { return link.client_peer.events().size() == 2; }));
  const auto events = link.client_peer.events();
  EXPECT_EQ(events[1].kind, Event::kDisconnect);
  EXPECT_EQ(events[1].code, ErrorCode::REMOTE_SHUTDOWN);
}

}  // namespace
}  // namespace quendalith::shunt::connection
