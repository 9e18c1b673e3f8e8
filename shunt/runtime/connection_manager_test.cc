// A client-role and a server-role connection manager over loopback TCP, both
// driven on the test's thread; and a manager over a session manager double
// that owns and frees its sessions as the datagram stack does.
#include "shunt/runtime/connection_manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <set>

#include "foundations/testing/counting_allocator.h"
#include "foundations/testing/socket.h"
#include "foundations/tcp_socket.h"
#include "shunt/negotiation/negotiation_server.h"
#include "shunt/runtime/datagram_connector.h"
#include "shunt/runtime/tcp_transport.h"
#include "shunt/runtime/testing/connection_manager.h"
#include "shunt/runtime/connection_message.h"
#include "shunt/runtime/simple_fragmenter.h"
#include "shunt/runtime/testing/connection.h"
#include "shunt/runtime/testing/protocol_limits.h"

namespace quendalith::shunt::connection::testing {
namespace {

// Searches one fresh sample by comparing text, not pointers. An unknown key gives -1, so a check
// for 0 or 1 fails on a misspelt or unregistered name instead of passing by accident.
double Gauge(InternalMetrics& metrics, const char* key) {
  for (const auto& g : metrics.GetMetricSamples(0).gauges) {
    if (std::string_view(g.key) == key) return g.value;
  }
  return -1;
}

// The client role over TCP, with no thread of its own: connections advance when the test calls
// Pump. The manager's second argument is null here, where UdpEnd passes a reconciliator.
class ClientEnd {
 public:
  // With lines given, everything logged lands there and tests can count it; without, the logger is
  // built from an empty sink configuration.
  explicit ClientEnd(LogLines* lines = nullptr)
      : logger_(lines ? lines->MakeLogger()
                      : std::make_shared<logging::Logger>(logging::LogsinkConfigs{})),
        coordinator_(metrics_, global_state_),
        shard_(*logger_, metrics_, kMaxMessage),
        manager_(factory_, nullptr, coordinator_, TcpConnector::Create(shard_), *logger_,
                 metrics_) {}

  void Connect(RecordingPeer& peer, const netcore::Address& address,
               const ClientConnectionParameters& parameters) {
    // The connection gets the same logger as the manager, so its lines can be counted too, but a
    // metrics object of its own. The gauges that tests read through metrics() are therefore those
    // in metrics_, shared by the manager and the shard.
    peer.SetHandle(manager_.InitiateClientConnection(address, parameters, peer, logger_,
                                                     std::make_shared<InternalMetrics>(), {}));
  }
  // One pass of this end alone. Tests that need a silent or slow peer call this without driving
  // the other side.
  void Pump() {
    shard_.Tick();
    shard_.Process(1, 0);
  }
  ConnectionManager& manager() { return manager_; }
  InternalMetrics& metrics() { return metrics_; }

 private:
  // The order of these members matters: each is built from those above it, and destruction runs in
  // reverse. The manager goes first, while the shard, coordinator, factory and metrics it was
  // given still exist.
  std::shared_ptr<logging::Logger> logger_;
  InternalMetrics metrics_;
  GlobalProtocolState global_state_;
  protocol::ProtocolFactoryImpl factory_;
  ConnectionManager::ShardCoordinator coordinator_;
  TcpShard shard_;
  ConnectionManager manager_;
};

// Both ends of one connection. client_lines stands before client, which takes its address. The
// peers stand last, so they are destroyed first and release their connection handles while both
// managers are still alive.
struct Loopback {
  LogLines client_lines;
  ServerEnd server;
  ClientEnd client{&client_lines};
  RecordingPeer server_peer;
  RecordingPeer client_peer;

  void Pump() {
    client.Pump();
    server.Pump();
  }
  bool Until(const std::function<bool()>& done) {
    return PumpUntil([this] { Pump(); }, done);
  }
  // The server must know the token before the client's request arrives, or it refuses the request
  // as an unknown session token. The announced token is separate from the one in parameters, which
  // lets a test make them differ on purpose. True means that the client peer got its first event,
  // success or failure, so callers still have to check the kind.
  bool Connect(const ClientConnectionParameters& parameters, const std::string& token = "tok") {
    server.Announce(server_peer, token, TestWorker("w1"));
    client.Connect(client_peer, server.address(), parameters);
    return Until([&] { return !client_peer.events().empty(); });
  }
};

TEST(ConnectionManager, NegotiatesExchangesBothWaysAndShutsDownGracefully) {
  Loopback l;
  ASSERT_TRUE(l.Connect(TcpClientParameters("tok")));
  ASSERT_EQ(l.client_peer.events()[0].kind, Event::kSuccess);
  const WorkerConfiguration worker = l.client_peer.configuration();
  EXPECT_EQ(worker, TestWorker("w1"));
  l.Pump();  // the gauges follow at the end of a tick
  EXPECT_EQ(Gauge(l.client.metrics(), "connection_active_connections"), 1);
  EXPECT_EQ(Gauge(l.client.metrics(), "connection_negotiation_successes"), 1);

  // Both directions are queued before either end is pumped again, so the two messages are under
  // way at the same time.
  l.client_peer.handle.SendRaw(B("up"), 7, true);
  l.client_peer.handle.Flush();
  l.server_peer.handle.SendRaw(B("down"), 0, true);
  l.server_peer.handle.Flush();
  ASSERT_TRUE(l.Until([&] {
    return l.server_peer.received().size() == 1 && l.client_peer.received().size() == 1;
  }));
  EXPECT_EQ(l.server_peer.received()[0], B("up"));
  EXPECT_EQ(l.client_peer.received()[0], B("down"));

  l.client_peer.handle.RequestShutdown();
  // Empty counts show that the client's record is gone, not just marked as closing. The server's
  // second event is awaited as well, because the two ends finish on different passes; its first
  // event was the success.
  ASSERT_TRUE(l.Until([&] {
    return l.client.manager().counts() == ConnectionManager::ConnectionCounts{} &&
           l.server_peer.events().size() == 2;
  }));
  const auto client_events = l.client_peer.events();
  ASSERT_EQ(client_events.size(), 2u);
  EXPECT_EQ(client_events[1].code, ErrorCode::LOCAL_SHUTDOWN);
  EXPECT_EQ(client_events[1].message, "connection shut down locally");
  const auto server_events = l.server_peer.events();
  EXPECT_EQ(server_events[1].kind, Event::kDisconnect);
  // The same shutdown has a different code on each side: LOCAL_SHUTDOWN for the end that asked,
  // REMOTE_SHUTDOWN for the other. The client's own code and text travel in the message and appear
  // after the server's prefix.
  EXPECT_EQ(server_events[1].code, ErrorCode::REMOTE_SHUTDOWN);
  EXPECT_EQ(server_events[1].message,
            "the client shutdown with message: LOCAL_SHUTDOWN: connection shut down locally");
  // The acknowledgement ended the client's record (well before its 1 s
  // deadline would have); the gauges are back where they started.
  EXPECT_EQ(l.client_lines.Count("shutdown timed out"), 0);
  EXPECT_EQ(l.client_lines.Count("[graceful shutdown ack]"), 1);
  // The gauges follow the records, so a connection that ended without being taken off one of the
  // three would show up here as a value other than 0.
  EXPECT_EQ(Gauge(l.client.metrics(), "connection_active_connections"), 0);
  EXPECT_EQ(Gauge(l.client.metrics(), "connection_terminating_connections"), 0);
  EXPECT_EQ(Gauge(l.client.metrics(), "connection_negotiating_connections"), 0);
}

// A shutdown ends without waiting for its deadline only when the peer takes
// nothing: a peer that reads slowly still gets everything sent before it.
TEST(ConnectionManager, ShutdownDeliversEverythingToAPeerThatReadsSlowly) {
  Loopback l;
  ClientConnectionParameters parameters = TcpClientParameters("tok");
  // Far longer than the exchange should take, so the deadline cannot be what ends the shutdown.
  // The settings are changed before Connect because they are part of what is negotiated.
  parameters.requested_settings.general_upstream->shutdown_timeout_ms = 60000;
  ASSERT_TRUE(l.Connect(parameters));
  // Within the peer's window, so that no send waits for its reads.
  constexpr int kMessages = 4;
  // Four messages of 48 KiB make 196608 bytes, enough to keep a slow reader busy over the shutdown
  // request.
  const std::vector<std::uint8_t> payload(48 * 1024, 0x5a);
  for (int i = 0; i < kMessages; ++i) l.client_peer.handle.SendRaw(payload, 0, false);
  l.client_peer.handle.Flush();
  // Asked for straight after the flush, with no pump in between, so the payloads are still to be
  // delivered when the shutdown begins.
  l.client_peer.handle.RequestShutdown();
  // The server reads one pass every 100 ms, the client runs on.
  auto next_read = std::chrono::steady_clock::now();
  // next_read starts at the current time, so the server reads on the first pass. After that, each
  // pause is counted from the end of the server's last pass, while the client is pumped on every
  // turn.
  ASSERT_TRUE(PumpUntil(
      [&] {
        l.client.Pump();
        if (std::chrono::steady_clock::now() >= next_read) {
          l.server.Pump();
          next_read = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
        }
      },
      [&] { return l.client.manager().counts() == ConnectionManager::ConnectionCounts{}; }));
  // The wait above looked at the client's counts alone. Finding all four messages here, with no
  // further pumping, shows that they had arrived before the client let go of the connection.
  EXPECT_EQ(l.server_peer.received().size(), static_cast<std::size_t>(kMessages));
  EXPECT_EQ(l.client_lines.Count("[graceful shutdown ack]"), 1);
  // Together with the single acknowledgement line, this tells a completed shutdown from one that
  // was given up with data outstanding.
  EXPECT_EQ(l.client_lines.Count("shutdown abandoned"), 0);
}

// Regression: a peer whose kernel took everything, the shutdown message
// included, but which never answered, held the shutdown until its deadline
// (here 60 s). It now ends half a second after the peer has taken our last
// byte, and the peer, reading only then, still gets every message and the
// shutdown.
TEST(ConnectionManager, ShutdownEndsSoonWhenThePeerTakesEverythingButNeverAnswers) {
  Loopback l;
  ClientConnectionParameters parameters = TcpClientParameters("tok");
  parameters.requested_settings.general_upstream->shutdown_timeout_ms = 60000;
  ASSERT_TRUE(l.Connect(parameters));
  // The server is not pumped again until the shutdown has ended, so its success event must be in
  // first. Otherwise events()[1] below would not be the disconnect.
  ASSERT_TRUE(l.Until([&] { return !l.server_peer.events().empty(); }));
  // Within the peer's receive buffer: its kernel takes all at once.
  constexpr int kMessages = 4;
  // Four messages of 16 KiB make 65536 bytes, a third of what the slow-reader test sends.
  const std::vector<std::uint8_t> payload(16 * 1024, 0x5a);
  for (int i = 0; i < kMessages; ++i) l.client_peer.handle.SendRaw(payload, 0, false);
  l.client_peer.handle.Flush();
  l.client_peer.handle.RequestShutdown();
  const auto start = std::chrono::steady_clock::now();
  // Only the client is pumped. The server's kernel accepts the bytes, but its connection manager
  // never runs, so no acknowledgement can be sent.
  ASSERT_TRUE(PumpUntil([&] { l.client.Pump(); }, [&] {
    return l.client.manager().counts() == ConnectionManager::ConnectionCounts{};
  }));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
  std::printf("shutdown ended after %lld ms\n", static_cast<long long>(took));
  // The expected time is about 500 ms. The limit leaves room for a loaded machine and is still far
  // below the 60000 ms deadline.
  EXPECT_LT(took, 3000);
  // The log tells apart the ways a shutdown can end. Exactly one unanswered ending, with nothing
  // abandoned or timed out, shows that the short wait ended it.
  EXPECT_EQ(l.client_lines.Count("shutdown ended unanswered"), 1);
  EXPECT_EQ(l.client_lines.Count("shutdown abandoned"), 0);
  EXPECT_EQ(l.client_lines.Count("shutdown timed out"), 0);
  // The peer reads only now.
  ASSERT_TRUE(l.Until([&] { return l.server_peer.events().size() == 2; }));
  // The client's record is already gone at this point, so these messages come from what the kernel
  // had taken earlier. Comparing sizes as well as the count would reveal a message cut short.
  EXPECT_EQ(l.server_peer.received().size(), static_cast<std::size_t>(kMessages));
  for (const auto& message : l.server_peer.received()) EXPECT_EQ(message.size(), payload.size());
  EXPECT_EQ(l.server_peer.events()[1].code, ErrorCode::REMOTE_SHUTDOWN);
  EXPECT_EQ(l.server_peer.events()[1].message,
            "the client shutdown with message: LOCAL_SHUTDOWN: connection shut down locally");
}

TEST(ConnectionManager, ServerShutdownReachesTheClientWithItsText) {
  Loopback l;
  ASSERT_TRUE(l.Connect(TcpClientParameters("tok")));
  // The mirror image of the client's shutdown: the wording names the server as the side that ended
  // it, and the reason behind the prefix has the same form.
  l.server_peer.handle.RequestShutdown();
  ASSERT_TRUE(l.Until([&] { return l.client_peer.events().size() == 2; }));
  const Event e = l.client_peer.events()[1];
  EXPECT_EQ(e.kind, Event::kDisconnect);
  EXPECT_EQ(e.code, ErrorCode::REMOTE_SHUTDOWN);
  EXPECT_EQ(e.message,
            "the server shutdown with message: LOCAL_SHUTDOWN: connection shut down locally");
  // The client waits out the peer's shutdown deadline, then forgets it.
  ASSERT_TRUE(
      l.Until([&] { return l.client.manager().counts() == ConnectionManager::ConnectionCounts{}; }));
  // Checked again once the record is gone, because dropping the record must not report a second
  // disconnect to the owner.
  EXPECT_EQ(l.client_peer.events().size(), 2u);
}

TEST(ConnectionManager, PayloadsThatOvertakeTheResponseComeAfterSuccessInOrder) {
  Loopback l;
  // Set before Connect, since the callback runs while Connect is pumping. It sends as soon as the
  // server side succeeds, so these payloads can reach the client before it has dealt with the
  // response. The client must hold them back until it has reported success.
  l.server_peer.on_success = [&] {
    l.server_peer.handle.SendRaw(B("early1"), 0, true);
    l.server_peer.handle.SendRaw(B("early2"), 0, true);
    l.server_peer.handle.Flush();
  };
  ASSERT_TRUE(l.Connect(TcpClientParameters("tok")));
  ASSERT_EQ(l.client_peer.events()[0].kind, Event::kSuccess);
  // Sent after the client's success, so it takes the ordinary path. It must still come behind the
  // two early payloads, which the exact comparison below checks.
  l.server_peer.handle.SendRaw(B("later"), 0, true);
  l.server_peer.handle.Flush();
  ASSERT_TRUE(l.Until([&] { return l.client_peer.received().size() == 3; }));
  EXPECT_EQ(l.client_peer.received(), (std::vector<Bytes>{B("early1"), B("early2"), B("later")}));
}

TEST(ConnectionManager, NegotiationFailuresReachTheOwnerOnce) {
  struct Case {
    const char* name;
    std::function<void(ClientConnectionParameters&)> adjust;
    ErrorCode code;
    std::string message;
  };
  // The unknown token is refused by the server, so the owner sees REMOTE_SHUTDOWN with the
  // server's INVALID_ARGUMENT at the front of the text. The other two cases carry INVALID_ARGUMENT
  // as the event's own code.
  const std::vector<Case> cases = {
      {"unknown token", [](ClientConnectionParameters& p) { p.session_token = "other"; },
       ErrorCode::REMOTE_SHUTDOWN, "INVALID_ARGUMENT: unknown session token"},
      {"no tcp group", [](ClientConnectionParameters& p) { p.requested_settings.tcp_settings.reset(); },
       ErrorCode::INVALID_ARGUMENT, "unsupported transport"},
      {"empty token", [](ClientConnectionParameters& p) { p.session_token.clear(); },
       ErrorCode::INVALID_ARGUMENT, "missing session token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh ends for each case, so the failure gauge is expected to be 1 each time and log lines
    // do not add up across cases.
    Loopback l;
    ClientConnectionParameters p = TcpClientParameters("tok");
    c.adjust(p);
    ASSERT_TRUE(l.Connect(p));
    // Connect returned at the first event. Waiting on until the record is gone gives a second
    // report during the teardown its chance to appear, which the size check would then catch.
    ASSERT_TRUE(l.Until(
        [&] { return l.client.manager().counts() == ConnectionManager::ConnectionCounts{}; }));
    const auto events = l.client_peer.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, Event::kFailure);
    EXPECT_EQ(events[0].code, c.code);
    EXPECT_EQ(events[0].message, c.message);
    EXPECT_EQ(Gauge(l.client.metrics(), "connection_negotiation_failures"), 1);
    // A refused request's graceful shutdown is acknowledged, not waited out.
    EXPECT_EQ(l.client_lines.Count("shutdown timed out"), 0);
  }
}

TEST(ConnectionManager, RefusedTransportFailsWithTheTransportError) {
  // A port nobody listens on: bind one, then close it.
  std::uint16_t port = 0;
  {
    // The server end is destroyed at the end of this block, which frees the port. The number is
    // copied out before that.
    ServerEnd closed;
    port = closed.port();
  }
  ClientEnd client;
  RecordingPeer peer;
  client.Connect(peer, *ResolveAddress("127.0.0.1", port, 0), TcpClientParameters("tok"));
  // Both conditions are needed: the event shows that the owner was told, and the empty counts show
  // that the failed attempt left no record behind.
  ASSERT_TRUE(PumpUntil([&] { client.Pump(); }, [&] {
    return client.manager().counts() == ConnectionManager::ConnectionCounts{} &&
           !peer.events().empty();
  }));
  const auto events = peer.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, Event::kFailure);
  // The TCP layer's own error, passed on unchanged.
  EXPECT_NE(events[0].code, ErrorCode::TIMEOUT);
  // Looks for part of the text only, because the rest of the error may vary. The code check above
  // rules out an attempt that merely ran into its deadline.
  EXPECT_NE(events[0].message.find("refused"), std::string::npos) << events[0].message;
  EXPECT_EQ(Gauge(client.metrics(), "connection_negotiation_failures"), 1);
}

// Out of memory for an incoming connection's transport refuses that peer
// (the shard's connection is ended, not leaked) and leaves the server able
// to take the next one.
TEST(ConnectionManager, NoMemoryForAnIncomingTransportRefusesOnlyThatPeer) {
  Loopback l;
  l.server.Announce(l.server_peer, "tok", TestWorker("w1"));
  l.client.Connect(l.client_peer, l.server.address(), TcpClientParameters("tok"));
  // The client makes the same type of transport as the server. Pumping it alone first means that
  // the next allocation of this size is the server's, which is the one meant to fail.
  l.client.Pump();  // the client's own transport exists from here on
  {
    quendalith::testing_support::CountingAllocator refusing;
    // A polymorphic object's block carries its size in front of it.
    refusing.FailNextAllocationOf(qsl::detail::AllocationStrategy<TcpTransport>::kHeader + sizeof(TcpTransport));
    // Waits for the refusal to have really happened, so the test cannot pass without exercising
    // it.
    ASSERT_TRUE(l.Until([&] { return refusing.failures() == 1; }));
  }
  ASSERT_TRUE(l.Until([&] { return !l.client_peer.events().empty(); }));
  EXPECT_EQ(l.client_peer.events()[0].kind, Event::kFailure);
  // The connection was refused before any negotiation, so the owner announced for this token hears
  // nothing, not even a failure.
  EXPECT_TRUE(l.server_peer.events().empty());

  // A second attempt with its own peers and token, on the same two ends. Its success shows that
  // the earlier failure did not stop the server from accepting.
  RecordingPeer server_peer;
  RecordingPeer client_peer;
  l.server.Announce(server_peer, "tok2", TestWorker("w2"));
  l.client.Connect(client_peer, l.server.address(), TcpClientParameters("tok2"));
  ASSERT_TRUE(l.Until([&] { return !client_peer.events().empty(); }));
  EXPECT_EQ(client_peer.events()[0].kind, Event::kSuccess);
}

// A TCP peer that accepts the connection and never answers.
class SilentShard final : public TcpShard::Callbacks {
 public:
  void OnConnectionSuccess(TcpConnection*) override {}
  void OnConnectionFailure(TcpConnection*, const ErrorT<ErrorCode>&) override {}
  // Copies each message, so the test can parse the bytes after pumping has ended.
  void OnReceive(TcpConnection*, std::span<const std::uint8_t> message, std::uint64_t) override {
    received.emplace_back(message.begin(), message.end());
  }
  void OnDisconnect(TcpConnection*, const ErrorT<ErrorCode>&) override {}
  void OnTick() override {}
  std::vector<Bytes> received;
};

TEST(ConnectionManager, StalledNegotiationTimesOutAndTellsThePeer) {
  auto logger = std::make_shared<logging::Logger>(logging::LogsinkConfigs{});
  InternalMetrics metrics;
  SilentShard silent;
  TcpShard shard(*logger, metrics, kMaxMessage);
  shard.SetCallbacks(silent);
  auto server = TcpServer::Create({}, *ResolveAddress("127.0.0.1", 0, 0), {&shard}, *logger,
                                  metrics, kMaxMessage);
  ASSERT_TRUE(server.ok());
  const std::uint16_t port = server.value()->local_address()->port();

  ClientEnd client;
  RecordingPeer peer;
  ClientConnectionParameters p = TcpClientParameters("tok");
  // Short, because the test has to wait it out: the peer never answers, so this limit is what ends
  // the attempt.
  p.connection_timeout_ms = 300;
  client.Connect(peer, *ResolveAddress("127.0.0.1", port, 0), p);
  // Four calls drive the two sides: the client, the listening server that feeds the shard, and the
  // shard's own tick and input. The wait asks for two messages as well as the event, because the
  // owner may hear of the failure before the shutdown message has reached the peer.
  ASSERT_TRUE(PumpUntil(
      [&] {
        client.Pump();
        server.value()->Process(1, 0);
        shard.Tick();
        shard.Process(1, 0);
      },
      [&] { return silent.received.size() >= 2 && !peer.events().empty(); }));
  const auto events = peer.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, Event::kFailure);
  EXPECT_EQ(events[0].code, ErrorCode::TIMEOUT);
  EXPECT_EQ(events[0].message, "timed out during protocol negotiation");
  // The request, then the shutdown message with the reason.
  auto parsed = ParseConnectionMessage(silent.received[1]);
  ASSERT_TRUE(parsed.ok());
  // The peer is told why the attempt ended. The text is the code's name, a colon and the same
  // message that the owner received.
  ASSERT_EQ(parsed->message.type, ConnectionMessage::Type::kGracefulShutdown);
  const auto text = parsed->message.shutdown.message;
  EXPECT_EQ(std::string(text.begin(), text.end()),
            "TIMEOUT: timed out during protocol negotiation");
  // Releases the connection while the client's manager is still alive.
  peer.handle = {};
}

// A TCP peer that answers the negotiation request with a response of its
// own making.
class AnsweringShard final : public TcpShard::Callbacks {
 public:
  explicit AnsweringShard(NegotiationResponse response) : response_(std::move(response)) {}
  void OnConnectionSuccess(TcpConnection*) override {}
  void OnConnectionFailure(TcpConnection*, const ErrorT<ErrorCode>&) override {}
  void OnReceive(TcpConnection* c, std::span<const std::uint8_t>, std::uint64_t) override {
    // Answers the first message only. Whatever the client sends later, such as its shutdown after
    // refusing the answer, is counted and otherwise ignored.
    if (++received != 1) return;
    auto bytes = EncodeNegotiationResponse(response_);
    ASSERT_TRUE(bytes.ok());
    // The response travels as fragments of the encoded bytes, split with a limit of 1024. Each one
    // becomes a message of its own, which the client puts together again.
    for (const auto& fragment : datagram::SimpleFragmenterSplitFragments(*bytes, 1024)) {
      qsl::small_devector<std::uint8_t> buffer;
      ASSERT_TRUE(Prepend(buffer, ConnectionMessage::Fragment(fragment)).ok());
      ASSERT_TRUE(c->Write(0, std::move(buffer)).ok());
    }
  }
  void OnDisconnect(TcpConnection*, const ErrorT<ErrorCode>&) override {}
  void OnTick() override {}
  int received = 0;

 private:
  NegotiationResponse response_;
};

// A server that grants more than the client asked for is refused before
// any protocol is built from its answer; what it may lower or supply is
// taken.
TEST(ConnectionManager, AnswerGrantingMoreThanAskedIsRefused) {
  struct Case {
    const char* name;
    std::function<void(ProtocolSettings&)> adjust;
    std::string message;  // empty: the answer is taken
  };
  // Each case changes one thing in an answer that otherwise matches the request. Lowering the
  // heartbeat time-out from 1000 to 800 ms is accepted; raising a value, or adding compression
  // that was not requested, is refused with a message that names the setting and, for numbers,
  // both values.
  const std::vector<Case> cases = {
      {"as asked", [](ProtocolSettings&) {}, ""},
      {"lower heartbeat time-out",
       [](ProtocolSettings& s) { s.heartbeating_upstream = HeartbeatParameters{100, 800}; }, ""},
      {"TCP multiplex level 16 for 1",
       [](ProtocolSettings& s) {
         s.tcp_settings->client.multiplex_level = 16;
         s.tcp_settings->server.multiplex_level = 16;
       },
       "the server granted a TCP multiplex level of 16, more than the 1 asked for"},
      {"compression not asked for",
       [](ProtocolSettings& s) { s.compression_downstream.emplace(); },
       "the server granted compression downstream, which was not asked for"},
      {"longer shutdown time-out",
       [](ProtocolSettings& s) { s.general_downstream->shutdown_timeout_ms = 3600000; },
       "the server granted a shutdown time-out downstream (ms) of 3600000, more than the 300 "
       "asked for"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientConnectionParameters p = TcpClientParameters("tok", 100, 1000);
    NegotiationResponse response;
    response.initial_configuration = TestWorker("w1");
    // Starts from exactly what the client asked for, so any refusal comes from the adjustment
    // alone.
    response.determined_settings = p.requested_settings;
    c.adjust(response.determined_settings);
    response.internal_settings = InternalSettings::ShuntBinaryInternalSettings();
    // The same limit that both shards in this test were built with.
    response.internal_settings.max_message_size_bytes = kMaxMessage;

    auto logger = std::make_shared<logging::Logger>(logging::LogsinkConfigs{});
    InternalMetrics metrics;
    // Declared before the shard that calls it and the server that feeds that shard, so it is
    // destroyed after both of them.
    AnsweringShard answering(response);
    TcpShard shard(*logger, metrics, kMaxMessage);
    shard.SetCallbacks(answering);
    auto server = TcpServer::Create({}, *ResolveAddress("127.0.0.1", 0, 0), {&shard}, *logger,
                                    metrics, kMaxMessage);
    ASSERT_TRUE(server.ok());
    ClientEnd client;
    RecordingPeer peer;
    client.Connect(peer, *ResolveAddress("127.0.0.1", server.value()->local_address()->port(), 0),
                   p);
    ASSERT_TRUE(PumpUntil(
        [&] {
          client.Pump();
          server.value()->Process(1, 0);
          shard.Tick();
          shard.Process(1, 0);
        },
        [&] { return !peer.events().empty(); }));
    const auto events = peer.events();
    ASSERT_EQ(events.size(), 1u);
    if (c.message.empty()) {
      EXPECT_EQ(events[0].kind, Event::kSuccess) << events[0].message;
    } else {
      EXPECT_EQ(events[0].kind, Event::kFailure);
      // An unacceptable answer is reported as a TRANSPORT failure, and as the only event: the
      // owner never sees a success first.
      EXPECT_EQ(events[0].code, ErrorCode::TRANSPORT);
      EXPECT_EQ(events[0].message, c.message);
    }
    peer.handle = {};
  }
}

// A TCP peer that answers the negotiation request with payloads only.
class FloodingShard final : public TcpShard::Callbacks {
 public:
  FloodingShard(std::size_t payload_size, std::size_t count) : size_(payload_size), count_(count) {}
  void OnConnectionSuccess(TcpConnection*) override {}
  void OnConnectionFailure(TcpConnection*, const ErrorT<ErrorCode>&) override {}
  void OnReceive(TcpConnection* c, std::span<const std::uint8_t>, std::uint64_t) override {
    if (++received != 1) return;
    // Writes everything in one go on the first message and never sends a response, so the client
    // has to keep each payload while it waits.
    for (std::size_t i = 0; i < count_; ++i) {
      qsl::small_devector<std::uint8_t> payload(16, size_, qsl::initial_capacity_tag{});
      // The contents do not matter, only the size. The payload is already in the buffer when its
      // header is put in front, whereas AnsweringShard starts with an empty buffer and lets the
      // message bring its bytes.
      payload.resize(size_);
      ASSERT_TRUE(Prepend(payload, ConnectionMessage::Payload(0)).ok());
      ASSERT_TRUE(c->Write(0, std::move(payload)).ok());
    }
  }
  void OnDisconnect(TcpConnection*, const ErrorT<ErrorCode>&) override {}
  void OnTick() override {}
  int received = 0;

 private:
  std::size_t size_;
  std::size_t count_;
};

// Payloads before the negotiation response are kept, but only up to a
// bound in bytes and in number; past it the attempt fails with PAYLOAD.
TEST(ConnectionManager, PayloadsBeforeTheResponseAreBounded) {
  struct Case {
    std::size_t size, count;
  };
  // Each case goes past one bound. Integer division plus one always exceeds the byte limit: with a
  // bound of 2500000 it would give 3 messages, or 3000000 bytes. The second case uses one-byte
  // payloads, one more than the permitted number.
  const Case cases[] = {
      {1000000, ConnectionManager::kMaxPendingPayloadBytes / 1000000 + 1},  // bytes
      {1, ConnectionManager::kMaxPendingPayloads + 1},                           // count
  };
  for (const auto& c : cases) {
    auto logger = std::make_shared<logging::Logger>(logging::LogsinkConfigs{});
    InternalMetrics metrics;
    FloodingShard flooding(c.size, c.count);
    TcpShard shard(*logger, metrics, kMaxMessage);
    shard.SetCallbacks(flooding);
    auto server = TcpServer::Create({}, *ResolveAddress("127.0.0.1", 0, 0), {&shard}, *logger,
                                    metrics, kMaxMessage);
    ASSERT_TRUE(server.ok());
    const std::uint16_t port = server.value()->local_address()->port();
    ClientEnd client;
    RecordingPeer peer;
    ClientConnectionParameters p = TcpClientParameters("tok");
    // Long enough that the attempt fails because of the bound and not through its time-out, which
    // would give the code TIMEOUT.
    p.connection_timeout_ms = 60000;
    client.Connect(peer, *ResolveAddress("127.0.0.1", port, 0), p);
    ASSERT_TRUE(PumpUntil(
        [&] {
          client.Pump();
          server.value()->Process(1, 0);
          shard.Tick();
          shard.Process(1, 0);
        },
        [&] { return !peer.events().empty(); }));
    const auto events = peer.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, Event::kFailure);
    EXPECT_EQ(events[0].code, ErrorCode::PAYLOAD);
    EXPECT_NE(events[0].message.find("before its negotiation response"), std::string::npos)
        << events[0].message;
    peer.handle = {};
  }
}

TEST(ConnectionManager, HeartbeatsOnlyWhenIdleAndTimeOutWhenThePeerIsSilent) {
  Loopback l;
  // Sends every 100 ms when idle; gives up after 400 ms of silence.
  ASSERT_TRUE(l.Connect(TcpClientParameters("tok", 100, 400)));
  ASSERT_EQ(l.client_peer.events()[0].kind, Event::kSuccess);
  // Traffic: no heartbeat leaves while payloads flow.
  const auto busy_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(150);
  // Runs for 150 ms, longer than the 100 ms heartbeat interval, and sends on each turn, so the
  // connection does not become idle for a whole interval.
  while (std::chrono::steady_clock::now() < busy_until) {
    l.client_peer.handle.SendRaw(B("x"), 0, true);
    l.client_peer.handle.Flush();
    l.Pump();
  }
  // A baseline for the next wait, which asks for two heartbeats more than this. Two show that they
  // repeat while the connection stays idle.
  const int during_traffic = l.client_lines.Count("[heartbeat]");
  // Idle: heartbeats start.
  ASSERT_TRUE(l.Until([&] { return l.client_lines.Count("[heartbeat]") >= during_traffic + 2; }));
  // Silence: stop driving the server; the client's time-out fires.
  ASSERT_TRUE(PumpUntil([&] { l.client.Pump(); }, [&] { return l.client_peer.events().size() == 2; }));
  const Event e = l.client_peer.events()[1];
  EXPECT_EQ(e.kind, Event::kDisconnect);
  EXPECT_EQ(e.code, ErrorCode::TRANSPORT);
  // The number in the text is the 400 ms agreed in the connection's parameters.
  EXPECT_EQ(e.message, "heartbeat timeout after 400 ms");
  EXPECT_EQ(l.client_lines.Count("TRANSPORT: heartbeat timeout after 400 ms"), 1);
  // A peer that has fallen silent is dropped without a graceful shutdown message, unlike a
  // shutdown requested through the handle.
  EXPECT_EQ(l.client_lines.Count("[graceful shutdown]"), 0);
}

TEST(ConnectionManager, AttemptCancelledBeforeTheFirstTick) {
  Loopback l;
  l.server.Announce(l.server_peer, "tok", TestWorker("w1"));
  l.client.Connect(l.client_peer, l.server.address(), TcpClientParameters("tok"));
  l.client_peer.handle.RequestShutdown();  // before the first tick
  ASSERT_TRUE(l.Until([&] { return !l.client_peer.events().empty(); }));
  const Event e = l.client_peer.events()[0];
  // A failure and not a disconnect, although the owner itself asked for the end: no success had
  // been reported, so there was no connection to lose.
  EXPECT_EQ(e.kind, Event::kFailure);
  EXPECT_EQ(e.code, ErrorCode::LOCAL_SHUTDOWN);
  EXPECT_EQ(e.message, "connection attempt cancelled");
}

}  // namespace
}  // namespace quendalith::shunt::connection::testing

namespace quendalith::shunt::connection::testing {
namespace {

TEST(ConnectionManagerShutdown, ReasonIsCutToTheTransportPayload) {
  struct Case {
    // For the text "TIMEOUT: slow", an MTU of 15 leaves 13 bytes, an exact fit. An MTU of 12
    // leaves 10, so 7 bytes of text and three dots are sent. An MTU of 4 leaves room for two dots,
    // and 2 leaves nothing.
    std::uint64_t mtu;
    std::string text;
  };
  // "TIMEOUT: slow" is 13 bytes; the room is the MTU less 2.
  for (const Case& c : {Case{100, "TIMEOUT: slow"}, Case{15, "TIMEOUT: slow"},
                        Case{12, "TIMEOUT..."}, Case{4, ".."}, Case{2, ""}}) {
    SCOPED_TRACE(c.mtu);
    InternalMetrics metrics;
    GlobalProtocolState state;
    RecordingPeer owner;
    // The record is filled in by hand, without a manager, so SendShutdownMessage can be tried
    // against a chosen MTU directly.
    ConnectionManager::ConnectionData record(metrics);
    record.connection = std::make_shared<ConnectionImpl>(
        std::make_shared<logging::Logger>(logging::LogsinkConfigs{}),
        std::make_shared<InternalMetrics>(), metrics, false, owner, state);
    auto transport = qsl::make_unique<TestTransport>(c.mtu);
    // Ownership moves into the connection on the next line. This pointer stays usable for as long
    // as the connection keeps that transport.
    TestTransport* sent = transport.get();
    record.connection->transport() = std::move(transport);
    record.shutdown_reason = ErrorT<ErrorCode>{ErrorCode::TIMEOUT, "slow"};
    record.SendShutdownMessage();
    // Exactly one message goes out in every case, even when there is no room for any text.
    ASSERT_EQ(sent->sent.size(), 1u);
    auto parsed = ParseConnectionMessage(sent->sent[0].bytes);
    ASSERT_TRUE(parsed.ok());
    const auto text = parsed->message.shutdown.message;
    EXPECT_EQ(std::string(text.begin(), text.end()), c.text);
  }
}

}  // namespace
}  // namespace quendalith::shunt::connection::testing

namespace quendalith::shunt::connection::testing {
namespace {

// Owns its sessions as the datagram stack does: a killed session gets
// OnKill at the next tick and is then freed. Counts kills of freed ones.
class OwningSessions final : public datagram::SessionManagerInterface {
 public:
  struct Entry {
    bool killed = false;
  };
  // Frees the sessions that were never killed. Killed ones were deleted and taken out of live_ in
  // Tick, so none is deleted twice.
  ~OwningSessions() override {
    for (datagram::Session* session : live_) delete Of(session);
  }
  void SetCallbacks(datagram::SessionCallbacks& callbacks) override { callbacks_ = &callbacks; }
  datagram::Session* CreateClientSession(const netcore::Address&,
                                         const std::optional<qsl::string>&, SecurityLayer,
                                         std::uint64_t) override {
    last_created = Add();
    return last_created;
  }
  // Tests call this directly to stand for an incoming session; CreateClientSession uses it for
  // outgoing ones. The pointer is really an Entry and serves as an opaque token, so it must be
  // turned back with Of before use.
  datagram::Session* Add() {
    auto* session = reinterpret_cast<datagram::Session*>(new Entry);
    live_.insert(session);
    return session;
  }
  void AllowNewIncomingConnections(bool, std::uint64_t) override {}
  void Tick() override {
    for (auto it = live_.begin(); it != live_.end();) {
      if (!Of(*it)->killed) {
        ++it;
        continue;
      }
      // The callback comes before the delete, so the session still exists while its users let go
      // of it. A KillSession made from inside the callback sets a flag or a counter and leaves
      // live_ alone, so the iterator stays valid.
      callbacks_->OnKill(*it);
      delete Of(*it);
      // The address is noted before the erase, which removes the element that the iterator points
      // to.
      freed_.insert(*it);
      it = live_.erase(it);
    }
    // Runs after the sweep, so a session killed during OnTick is freed at the following Tick, not
    // this one.
    callbacks_->OnTick();
  }
  void InputDatagram(netcore::Address, qsl::small_devector<std::uint8_t>) override {}
  void InputRoutedDatagram(std::uint64_t, netcore::Address,
                           qsl::small_devector<std::uint8_t>) override {}
  void InitiateClientSession(datagram::Session*) override {}
  void KillSession(datagram::Session* session) override {
    // Checked before anything is read through the pointer: a kill that comes too late is counted
    // for the test instead of touching freed memory. Killing a live session twice just sets the
    // flag again.
    if (freed_.contains(session)) {
      ++kills_of_freed;
      return;
    }
    Of(session)->killed = true;
  }
  void Send(datagram::Session*, qsl::small_devector<std::uint8_t>) override {}
  std::uint64_t GetOutboundApplicationPayloadMtu(datagram::Session*) override { return 1000; }
  qsl::string GetSessionIdString(const datagram::Session*) const override { return "session"; }

  bool freed(datagram::Session* session) const { return freed_.contains(session); }
  datagram::SessionCallbacks& callbacks() { return *callbacks_; }

  int kills_of_freed = 0;
  datagram::Session* last_created = nullptr;

 private:
  static Entry* Of(datagram::Session* session) { return reinterpret_cast<Entry*>(session); }

  // Null until SetCallbacks is called, so Tick and callbacks() need a manager to be attached
  // first.
  datagram::SessionCallbacks* callbacks_ = nullptr;
  std::set<datagram::Session*> live_;
  std::set<datagram::Session*> freed_;
};

// A manager over the owning session double. sessions is declared first and so destroyed last,
// which lets the manager still end its sessions while it goes away. The manager sits in a
// unique_ptr so that a test can destroy it early and then look at the kill counter.
struct UdpEnd {
  UdpEnd()
      : logger(std::make_shared<logging::Logger>(logging::LogsinkConfigs{})),
        reconciliator(TestProtocolLimits(1 << 20)),
        coordinator(metrics, global_state),
        manager(std::make_unique<ConnectionManager>(factory, &reconciliator, coordinator,
                                                    DatagramConnector::Create(sessions), *logger,
                                                    metrics)) {}

  OwningSessions sessions;
  std::shared_ptr<logging::Logger> logger;
  InternalMetrics metrics;
  GlobalProtocolState global_state;
  protocol::ProtocolFactoryImpl factory;
  ProtocolReconciliator reconciliator;
  ConnectionManager::ShardCoordinator coordinator;
  std::unique_ptr<ConnectionManager> manager;
};

// A session that fails after a transport was made for it is killed by that
// transport's end only; a kill on the failure as well would free it under
// the transport, whose own kill then writes to freed memory.
TEST(ConnectionManagerSessions, FailedSessionIsKilledOnlyByItsTransport) {
  {
    SCOPED_TRACE("incoming session still negotiating");
    UdpEnd end;
    end.manager->AllowNewIncomingConnections(true, 10000);
    datagram::Session* session = end.sessions.Add();
    // Success makes the manager create a transport for the session. From here on the session's end
    // belongs to that transport, although negotiation has not finished.
    end.sessions.callbacks().OnEstablishmentSuccess(session);
    end.sessions.callbacks().OnEstablishmentFailure(
        session, {ErrorCode::REMOTE_SHUTDOWN, "DTLS session closed by peer"});
    end.sessions.Tick();
    EXPECT_TRUE(end.sessions.freed(session));
    // Destroys whatever the manager still holds after the session was freed. A transport left over
    // would kill the session again at this point and raise the counter.
    end.manager.reset();
    EXPECT_EQ(end.sessions.kills_of_freed, 0);
  }
  {
    SCOPED_TRACE("client connection whose record is gone, handle still held");
    UdpEnd end;
    RecordingPeer peer;
    ClientConnectionParameters parameters = TcpClientParameters("tok");
    // Replaces the TCP settings with KCP ones, so that the request suits the datagram connector of
    // this end.
    parameters.requested_settings.tcp_settings.reset();
    parameters.requested_settings.kcp_settings.emplace();
    peer.SetHandle(end.manager->InitiateClientConnection(
        netcore::testing_support::Loopback(netcore::Address::Family::IPV4, 9), parameters, peer, end.logger, std::make_shared<InternalMetrics>(), {}));
    end.sessions.Tick();  // creates and initiates the session
    peer.handle.RequestShutdown();
    end.sessions.Tick();  // the attempt is cancelled, awaiting the transport
    ASSERT_EQ(peer.events().size(), 1u);
    datagram::Session* session = end.sessions.last_created;
    ASSERT_NE(session, nullptr);
    // The session comes up after the attempt was cancelled. Its transport still goes to the
    // connection, which the owner's handle keeps alive beyond the manager's record.
    end.sessions.callbacks().OnEstablishmentSuccess(session);
    end.sessions.Tick();  // the record is forgotten
    end.sessions.callbacks().OnEstablishmentFailure(
        session, {ErrorCode::REMOTE_SHUTDOWN, "DTLS session closed by peer"});
    end.sessions.Tick();
    // The failure alone must not end the session, because the transport behind the handle still
    // refers to it.
    EXPECT_FALSE(end.sessions.freed(session));
    peer.SetHandle({});  // the transport goes, and with it the session
    end.sessions.Tick();
    EXPECT_TRUE(end.sessions.freed(session));
    EXPECT_EQ(end.sessions.kills_of_freed, 0);
  }
}

// A session that fails before any transport was made for it (an incoming
// handshake that went wrong) is the manager's to end: killed and freed at
// the next tick, not left to the session manager for ever. A server
// session that could not be made at all comes as null and is ignored.
TEST(ConnectionManagerSessions, FailedSessionWithoutTransportIsKilled) {
  UdpEnd end;
  end.manager->AllowNewIncomingConnections(true, 10000);
  datagram::Session* session = end.sessions.Add();
  // No success came before this, so no transport exists that could kill the session later. The
  // manager has to do it when the failure is reported.
  end.sessions.callbacks().OnEstablishmentFailure(
      session, {ErrorCode::TRANSPORT, "DTLS handshake failed"});
  end.sessions.callbacks().OnEstablishmentFailure(
      nullptr, {ErrorCode::TRANSPORT, "no session for the peer"});
  end.sessions.Tick();
  EXPECT_TRUE(end.sessions.freed(session));
  end.manager.reset();
  // Destroying the manager must not kill the session a second time, now that the tick has freed
  // it.
  EXPECT_EQ(end.sessions.kills_of_freed, 0);
}

}  // namespace
}  // namespace quendalith::shunt::connection::testing
