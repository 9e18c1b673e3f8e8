// Sessions over the seeded lossy network: loss, duplication, reordering and
// delay on every datagram, handshakes included.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "foundations/testing/openssl.h"
#include "shunt/datagram/testing/session.h"
#include "tests/support/lossy_network.h"

namespace quendalith::shunt::datagram {
namespace {

using namespace testing;
using quendalith::testing::LossyNetwork;
using quendalith::testing::LossyOptions;

// One end of the link: a manager with its own layer, log, metrics, coordinator and event recorder.
// Member order matters. The logger writes to log, and the manager uses everything above it, so it
// is built last and destroyed first; its destructor still calls the coordinator.
struct LossyNode {
  LossyNode(LossyNetwork& network, netcore::Address address,
            SessionManager::Parameters parameters = {})
      : layer(network.CreateEndpoint(address)),
        logger(MakeLogger(&log)),
        coordinator(*layer, *logger, metrics),
        manager(parameters, coordinator, *layer, *logger, metrics) {
    manager.SetCallbacks(events);
  }
  // Ticks first, so that a session just initiated starts its handshake, then hands over datagrams
  // until Receive has no more. What a later tick must answer or report therefore waits for the
  // next Pump, which is why callers pump in a loop.
  void Pump() {
    manager.Tick();
    for (;;) {
      auto received = layer->Receive(std::nullopt);
      if (!received.ok()) return;
      manager.InputDatagram(*received->sender, ToBuffer(ToBytes(received->bytes), 0));
    }
  }

  std::unique_ptr<DatagramLayer> layer;
  CapturedLog log;
  std::unique_ptr<logging::Logger> logger;
  InternalMetrics metrics;
  SessionManager::ShardCoordinator coordinator;
  Recorder events;
  SessionManager manager;
};

LossyOptions Rough(std::uint64_t seed) {
  // A fixed seed keeps the network's choices repeatable, so a failing seed can be run again. The
  // delays lie far below the session timeouts used in the tests.
  LossyOptions options;
  options.seed = seed;
  options.loss = 0.2;
  options.duplicate = 0.1;
  options.reorder = 0.2;
  options.min_delay_ms = 1;
  options.max_delay_ms = 15;
  options.reorder_delay_ms = 10;
  return options;
}

// Sends `count` numbered payloads each way, stepping the clock; checks that
// what arrives was sent, arrives at most once, and that most of it arrives.
void Exchange(LossyNode& a, Session* at_a, LossyNode& b, Session* at_b, ManualClock* clock) {
  // On the manual clock the sending loop covers 200 * 2 = 400 ms, so payloads overlap on the link
  // and can be reordered with up to 15 ms of delay.
  constexpr int kCount = 200;
  for (int i = 0; i < kCount; ++i) {
    a.manager.Send(at_a, ToBuffer(ToBytes("a" + std::to_string(i))));
    b.manager.Send(at_b, ToBuffer(ToBytes("b" + std::to_string(i))));
    // Real time: paced, so reordering stays within DTLS's replay window.
    if (clock != nullptr) {
      clock->Advance(2);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    a.Pump();
    b.Pump();
  }
  // Lets late datagrams arrive before counting: 50 * 10 = 500 ms on the manual clock, or at least
  // 50 * 2 = 100 ms of real sleep.
  for (int i = 0; i < 50; ++i) {
    if (clock != nullptr) {
      clock->Advance(10);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    a.Pump();
    b.Pump();
  }
  auto check = [&](const Recorder& events, Session* session, char prefix) {
    // Payloads are numbered and so unique per sender; a second insert of the same bytes can only
    // be a duplicate that got past the session layer.
    std::set<Bytes> seen;
    for (const Bytes& payload : events.PayloadsOf(session)) {
      EXPECT_TRUE(seen.insert(payload).second) << "delivered twice";
      ASSERT_FALSE(payload.empty());
      EXPECT_EQ(payload[0], prefix);
    }
    // Lost payloads are not resent, so the bound is loose: at 20% loss about 160 of 200 are
    // expected, and more than 100 are enough.
    EXPECT_GT(seen.size(), static_cast<std::size_t>(kCount / 2));
    EXPECT_LE(seen.size(), static_cast<std::size_t>(kCount));
  };
  check(b.events, at_b, 'a');
  check(a.events, at_a, 'b');
}

class LossySessionTest : public ::testing::TestWithParam<bool> {};

TEST_P(LossySessionTest, InsecureSessionsSurviveARoughLink) {
  const bool header_less = GetParam();
  for (std::uint64_t seed : {1, 2, 3}) {
    SCOPED_TRACE(seed);
    ManualClock clock;
    LossyNetwork network(Rough(seed), &ManualClock::Now);
    SessionManager::Parameters parameters;
    // Without headers the wire carries neither an id nor a security layer, so both managers must
    // be given the same layer here.
    if (header_less) parameters.header_less_security_layer = kInsecureSecurityLayer;
    LossyNode client(network, Ip4(4000), parameters);
    LossyNode server(network, Ip4(5000), parameters);
    server.manager.AllowNewIncomingConnections(true, 30000);
    Session* session =
        client.manager.CreateClientSession(Ip4(5000), std::nullopt, kInsecureSecurityLayer, 30000);
    client.manager.InitiateClientSession(session);
    // Up to 2000 steps of 5 ms are 10,000 ms, less than the 30,000 ms session timeout, so a stuck
    // handshake shows up in the size checks below.
    for (int i = 0; i < 2000 && (client.events.established.empty() ||
                                 server.events.established.empty());
         ++i) {
      clock.Advance(5);
      client.Pump();
      server.Pump();
    }
    ASSERT_EQ(client.events.established.size(), 1u);
    ASSERT_EQ(server.events.established.size(), 1u);
    EXPECT_TRUE(client.events.failures.empty());
    Exchange(client, session, server, server.events.established[0], &clock);
    // Guards the test itself: with nothing dropped or duplicated, the checks above would prove
    // nothing about a rough link.
    EXPECT_GT(network.counters().dropped, 0u);
    EXPECT_GT(network.counters().duplicated, 0u);
  }
}

TEST_P(LossySessionTest, DtlsSessionsSurviveARoughLink) {
  // OpenSSL retransmits handshake flights on the real clock: this one runs
  // in real time, over a milder link.
  const bool header_less = GetParam();
  quendalith::testing_support::PemFixtures pem;
  LossyOptions options = Rough(7);
  options.loss = 0.1;
  // No clock function is passed, unlike in the insecure test, as the network has to keep pace with
  // OpenSSL's real timers.
  LossyNetwork network(options);
  SessionManager::Parameters client_parameters;
  SessionManager::Parameters server_parameters;
  // The server presents the same certificate that the client is later told to trust, so the
  // handshake can verify it.
  server_parameters.certificate = qsl::string(pem.Pem("a", "crt"));
  server_parameters.private_key = qsl::string(pem.Pem("a", "key"));
  if (header_less) {
    client_parameters.header_less_security_layer = kDtlsSecurityLayer;
    server_parameters.header_less_security_layer = kDtlsSecurityLayer;
  }
  LossyNode client(network, Ip4(4000), client_parameters);
  LossyNode server(network, Ip4(5000), server_parameters);
  server.manager.AllowNewIncomingConnections(true, 60000);
  Session* session = client.manager.CreateClientSession(
      Ip4(5000), qsl::string(pem.Pem("a", "crt")), kDtlsSecurityLayer, 60000);
  client.manager.InitiateClientSession(session);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Stops early on a client failure, whose message the assertion below prints, and otherwise after
  // 60 seconds, so that a stuck handshake can't hang the test run.
  while ((client.events.established.empty() || server.events.established.empty()) &&
         client.events.failures.empty() && std::chrono::steady_clock::now() < deadline) {
    client.Pump();
    server.Pump();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(client.events.established.size(), 1u) << (client.events.failures.empty()
                                                          ? std::string("no failure")
                                                          : client.events.failures[0].message);
  ASSERT_EQ(server.events.established.size(), 1u);
  // The null clock makes Exchange sleep in real time between sends.
  Exchange(client, session, server, server.events.established[0], nullptr);
}

INSTANTIATE_TEST_SUITE_P(HeaderModes, LossySessionTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "HeaderLess" : "Header"; });

}  // namespace
}  // namespace quendalith::shunt::datagram
