// Client shards against the library's own server on loopback.
#include "shunt/tcp/tcp_shard.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <map>
#include <set>
#include <string>
#include <thread>

#include "foundations/testing/counting_allocator.h"
#include "foundations/monotonic_micros.h"
#include "shunt/tcp/tcp_server.h"
#include "shunt/tcp/testing/tcp.h"
#include "shunt/tcp/tls_stream_bio.h"

namespace quendalith::shunt::connection {
namespace {

using namespace testing_support;
using logging::Level;

constexpr std::uint64_t kMaxMessage = 1 << 20;

double Gauge(InternalMetrics& metrics, const std::string& key) {
  for (const auto& sample : metrics.GetMetricSamples(0).gauges) {
    if (key == sample.key) return sample.value;
  }
  return -1;
}

// The messages arrived as written, compared without printing them (some
// are tens of kilobytes).
void ExpectReceived(const std::vector<Recorder::Message>& received,
                    const std::vector<std::string>& written) {
  ASSERT_EQ(received.size(), written.size());
  for (std::size_t i = 0; i < written.size(); ++i) {
    EXPECT_TRUE(received[i].bytes == written[i]) << "message " << i << " differs";
  }
}

class TcpShardTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { certificates_ = new TestCertificates(); }
  static void TearDownTestSuite() {
    delete certificates_;
    certificates_ = nullptr;
  }

  TcpShardTest() {
    client_.SetCallbacks(client_events_);
    server_shard_.SetCallbacks(server_events_);
  }

  void StartServer(std::uint64_t handshake_timeout_ms = 20000,
                   netcore::Address::Family family = netcore::Address::Family::IPV4) {
    TcpServer::ServerParameters parameters;
    parameters.certificate = certificates_->Certificate("a");
    parameters.private_key = certificates_->Key("a");
    parameters.handshake_timeout_ms = handshake_timeout_ms;
    auto server = TcpServer::Create(parameters, netcore::detail::LoopbackAddress(family, 0),
                                    {&server_shard_}, *logger_, server_metrics_, kMaxMessage);
    ASSERT_TRUE(server.ok()) << server.message();
    server_ = std::move(server).value();
    server_address_ = server_->local_address().value();
  }

  TcpConnection* Connect(std::uint8_t sockets, bool tls, const std::string& trusted = "a",
                         std::uint64_t timeout_ms = 20000) {
    TcpShard::ClientParameters parameters;
    parameters.security = tls ? 1 : 0;
    parameters.trusted_certificate = trusted.empty() ? "" : certificates_->Certificate(trusted);
    parameters.socket_count = sockets;
    parameters.timeout_ms = timeout_ms;
    TcpConnection* connection = client_.CreateClientConnection(server_address_, parameters);
    connection->InitiateConnection();
    return connection;
  }

  bool Drive(const std::function<bool()>& done) {
    return DriveUntil({&client_, &server_shard_}, server_.get(), done);
  }

  bool BothUp() { return !client_events_.successes.empty() && !server_events_.successes.empty(); }

  static TestCertificates* certificates_;
  CapturedLog log_;
  std::unique_ptr<logging::Logger> logger_ = MakeLogger(&log_);
  InternalMetrics client_metrics_;
  InternalMetrics server_metrics_;
  TcpShard client_{*logger_, client_metrics_, kMaxMessage};
  TcpShard server_shard_{*logger_, server_metrics_, kMaxMessage};
  Recorder client_events_;
  Recorder server_events_;
  qsl::unique_ptr<TcpServer> server_;
  netcore::Address server_address_;
};

TestCertificates* TcpShardTest::certificates_ = nullptr;

struct Shape {
  std::uint8_t sockets;
  bool tls;
};

class TcpShardShapes : public TcpShardTest, public ::testing::WithParamInterface<Shape> {};

TEST_P(TcpShardShapes, EveryMessageArrivesOnceAndInOrderPerStream) {
  const Shape shape = GetParam();
  StartServer();
  TcpConnection* client = Connect(shape.sockets, shape.tls);
  ASSERT_TRUE(Drive([&] { return BothUp(); }));
  ASSERT_EQ(client_events_.successes.size(), 1u);
  TcpConnection* server = server_events_.successes[0];
  EXPECT_EQ(server->stream_count(), shape.sockets);
  EXPECT_EQ(client->stream_count(), shape.sockets);

  // Streams over every socket and beyond; message text "stream:sequence".
  const std::uint64_t streams = shape.sockets + 4u;
  const int per_stream = shape.sockets > 100 ? 2 : 20;
  for (int seq = 0; seq < per_stream; ++seq) {
    for (std::uint64_t s = 0; s < streams; ++s) {
      std::string text = std::to_string(s) + ":" + std::to_string(seq);
      if (seq == 3) text.append(70000, 'x');  // larger than one read and one TLS record
      ASSERT_TRUE(client->Write(s, Payload(text)).ok());
    }
  }
  ASSERT_TRUE(server->Write(7, Payload("")).ok());
  ASSERT_TRUE(server->Write(7, Payload("back")).ok());
  const std::size_t expected = streams * per_stream;
  ASSERT_TRUE(Drive([&] {
    return server_events_.MessageCount() >= expected && client_events_.MessageCount() >= 2;
  }));
  EXPECT_EQ(server_events_.MessageCount(), expected);
  std::map<std::uint64_t, int> next;
  std::map<std::uint64_t, std::uint64_t> socket_of;
  for (const auto& message : server_events_.received[server]) {
    const auto colon = message.bytes.find(':');
    const std::uint64_t s = std::stoull(message.bytes.substr(0, colon));
    const int seq = std::stoi(message.bytes.substr(colon + 1));
    EXPECT_EQ(seq, next[s]++) << "stream " << s;
    auto [it, fresh] = socket_of.emplace(s, message.socket);
    EXPECT_EQ(it->second, message.socket) << "stream " << s << " changed sockets";
    // Streams that share a client socket share a server socket.
    if (s >= shape.sockets) {
      EXPECT_EQ(socket_of[s % shape.sockets], message.socket);
    }
  }
  const auto& back = client_events_.received[client];
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].bytes, "");
  EXPECT_EQ(back[1].bytes, "back");
  EXPECT_EQ(back[0].socket, 7u % shape.sockets);
  EXPECT_EQ(Gauge(client_metrics_, "tcp_active_connections"), 1.0);
  EXPECT_EQ(Gauge(server_metrics_, "tcp_active_connections"), 1.0);
  EXPECT_EQ(Gauge(client_metrics_, "tcp_egress_messages"), static_cast<double>(expected));
  EXPECT_EQ(Gauge(server_metrics_, "tcp_ingress_messages"), static_cast<double>(expected));
  EXPECT_EQ(Gauge(client_metrics_, "tcp_open_streams"), shape.sockets);
  EXPECT_EQ(Gauge(client_metrics_, "tcp_establishment_successes"), 1.0);
  EXPECT_EQ(Gauge(server_metrics_, "tcp_establishment_successes"), 1.0);
  EXPECT_EQ(Gauge(server_metrics_, "tcp_establishment_initiations"), 1.0);
}

INSTANTIATE_TEST_SUITE_P(SocketsAndSecurity, TcpShardShapes,
                         ::testing::Values(Shape{1, false}, Shape{3, false}, Shape{255, false},
                                           Shape{1, true}, Shape{3, true}, Shape{255, true}),
                         [](const auto& info) {
                           return std::to_string(info.param.sockets) +
                                  (info.param.tls ? "_tls" : "_clear");
                         });

TEST_F(TcpShardTest, ServerGroupsSocketsByIdentifierAndDealsConnectionsToShardsInTurn) {
  TcpShard second_shard(*logger_, server_metrics_, kMaxMessage);
  Recorder second_events;
  second_shard.SetCallbacks(second_events);
  TcpServer::ServerParameters parameters;
  parameters.certificate = certificates_->Certificate("a");
  parameters.private_key = certificates_->Key("a");
  auto server = TcpServer::Create(parameters, LoopbackV4(0), {&server_shard_, &second_shard},
                                  *logger_, server_metrics_, kMaxMessage);
  ASSERT_TRUE(server.ok()) << server.message();
  server_ = std::move(server).value();
  server_address_ = server_->local_address().value();
  Connect(3, false);
  Connect(2, true);
  Connect(3, false);
  ASSERT_TRUE(DriveUntil({&client_, &server_shard_, &second_shard}, server_.get(), [&] {
    return client_events_.successes.size() == 3 &&
           server_events_.successes.size() + second_events.successes.size() == 3;
  }));
  EXPECT_EQ(server_events_.successes.size(), 2u);
  EXPECT_EQ(second_events.successes.size(), 1u);
  std::multiset<std::size_t> counts;
  for (auto* c : server_events_.successes) counts.insert(c->stream_count());
  for (auto* c : second_events.successes) counts.insert(c->stream_count());
  EXPECT_EQ(counts, (std::multiset<std::size_t>{2, 3, 3}));
  EXPECT_TRUE(log_.ContainsPrefix(Level::kInfo, "3-multiplexed insecure TCP server connection "
                                                "established using identifier "));
  EXPECT_TRUE(log_.ContainsPrefix(Level::kInfo, "established 2-multiplexed TLS TCP client "
                                                "connection to 127.0.0.1:"));
}

// A listener that accepts but never answers: the client's handshake stalls.
TEST_F(TcpShardTest, ConnectAndHandshakeTimeOutEvenWhenEveryPollIsIdle) {
  auto listener = netcore::TcpSocket::Create(netcore::Address::Family::IPV4).value();
  ASSERT_TRUE(listener.Bind(LoopbackV4(0)).ok());
  ASSERT_TRUE(listener.Listen(8).ok());
  server_address_ = listener.local_address().value();
  Connect(2, false, "a", 30);
  // Only non-waiting passes: the deadline must still be noticed.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (client_events_.failures.empty() && std::chrono::steady_clock::now() < end) {
    client_.Tick();
    client_.Process(0, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(client_events_.failures.size(), 1u);
  EXPECT_EQ(client_events_.failures[0].second.code, ErrorCode::TIMEOUT);
  EXPECT_EQ(client_events_.failures[0].second.message,
            "timed out during TCP connection negotiation");
  EXPECT_TRUE(log_.ContainsPrefix(Level::kDebug, "TCP client connection to 127.0.0.1:"));
  EXPECT_EQ(Gauge(client_metrics_, "tcp_establishment_failures"), 1.0);
  // The failed connection refuses writes instead of dividing by zero.
  TcpConnection* failed = client_events_.failures[0].first;
  EXPECT_EQ(failed->stream_count(), 2u);
  failed->KillConnection();
  client_.Process(0, 0);
  EXPECT_EQ(Gauge(client_metrics_, "tcp_open_streams"), 0.0);
}

TEST_F(TcpShardTest, WaitingAwakeEndsAtAWakeOrAtItsEnd) {
  client_.BeginWait();
  (void)client_.ProcessOnce(0);  // builds the poll set
  client_.BeginWait();
  // Nothing is ready: it gives up at its end.
  client_.PollAwakeUntil(MonotonicMicros() + 1000);
  // A Wake ends it long before the end it was given.
  const std::int64_t far = MonotonicMicros() + 30'000'000;
  client_.Wake();
  client_.PollAwakeUntil(far);
  EXPECT_LT(MonotonicMicros(), far);
  EXPECT_TRUE(client_.ProcessOnce(0));  // and the Wake is still there to take
}

// The handshake refusal travels in clear, before any TLS: whoever is on
// the path writes it. It reached the failure text as sent (newlines,
// terminal escapes, any length); it is now bounded and cleaned.
TEST_F(TcpShardTest, RefusalTextFromThePeerIsBoundedAndCleaned) {
  auto listener = netcore::TcpSocket::Create(netcore::Address::Family::IPV4).value();
  ASSERT_TRUE(listener.Bind(LoopbackV4(0)).ok());
  ASSERT_TRUE(listener.Listen(8).ok());
  server_address_ = listener.local_address().value();
  Connect(1, true);
  auto accepted = listener.Accept(10000);
  ASSERT_TRUE(accepted.ok());
  // Refusal record: varint length, 01 (refused), 00, then the text.
  const std::string text = "go away\n\x1b[2J" + std::string(5000, 'x');
  std::vector<std::uint8_t> record;
  std::uint32_t length = static_cast<std::uint32_t>(2 + text.size());
  while (length >= 0x80) {
    record.push_back(static_cast<std::uint8_t>(length | 0x80));
    length >>= 7;
  }
  record.push_back(static_cast<std::uint8_t>(length));
  record.push_back(1);
  record.push_back(0);
  record.insert(record.end(), text.begin(), text.end());
  ASSERT_TRUE(netcore::BlockingWriteAll(accepted.value(), record).ok());
  ASSERT_TRUE(DriveUntil({&client_}, nullptr, [&] { return !client_events_.failures.empty(); }));
  const ErrorT<ErrorCode>& error = client_events_.failures[0].second;
  EXPECT_EQ(error.code, ErrorCode::REMOTE_SHUTDOWN);
  const std::string message(error.message);
  EXPECT_EQ(message.rfind("go away\xEF\xBF\xBD\xEF\xBF\xBD[2Jxxx", 0), 0u) << message;
  EXPECT_LE(message.size(), 1024u);
}

// A peer that accepts the socket in clear but never speaks TLS.
TEST_F(TcpShardTest, TlsPhaseTimesOutWithItsOwnText) {
  auto listener = netcore::TcpSocket::Create(netcore::Address::Family::IPV4).value();
  ASSERT_TRUE(listener.Bind(LoopbackV4(0)).ok());
  ASSERT_TRUE(listener.Listen(8).ok());
  ASSERT_TRUE(listener.SetMode(netcore::SocketMode::NON_BLOCKING).ok());
  server_address_ = listener.local_address().value();
  Connect(1, true, "a", 300);
  std::optional<netcore::TcpSocket> peer;
  std::string request;
  bool answered = false;
  ASSERT_TRUE(DriveUntil({&client_}, nullptr, [&] {
    if (!peer) {
      auto accepted = listener.Accept(0);
      if (accepted.ok()) {
        peer.emplace(std::move(accepted).value());
        (void)peer->SetMode(netcore::SocketMode::NON_BLOCKING);
      }
    } else if (!answered) {
      std::uint8_t chunk[64];
      auto n = peer->Read(chunk);
      if (n.ok()) request.append(reinterpret_cast<char*>(chunk), n.value());
      if (request.size() >= kTcpHandshakeRequestSize) {
        const std::uint8_t accept[] = {0x01, 0x00};
        answered = netcore::BlockingWriteAll(*peer, accept).ok();
      }
    }
    return !client_events_.failures.empty();
  }));
  EXPECT_TRUE(answered);
  EXPECT_EQ(request.substr(0, 3), std::string("\x0A\x01\x01", 3));
  EXPECT_EQ(client_events_.failures[0].second.code, ErrorCode::TIMEOUT);
  EXPECT_EQ(client_events_.failures[0].second.message, "timed out during TLS handshake");
}

TEST_F(TcpShardTest, ServerRefusesASilentStreamAtItsDeadlineThenClosesIt) {
  StartServer(/*handshake_timeout_ms=*/40);
  auto raw = netcore::TcpSocket::Create(netcore::Address::Family::IPV4).value();
  ASSERT_TRUE(raw.Connect(server_address_, 2000).ok());
  std::string got;
  std::uint8_t chunk[256];
  bool closed = false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  (void)raw.SetMode(netcore::SocketMode::NON_BLOCKING);
  while (!closed && std::chrono::steady_clock::now() < end) {
    server_->Process(1, 1);
    auto n = raw.Read(chunk);
    if (n.ok()) got.append(reinterpret_cast<char*>(chunk), n.value());
    if (!n.ok() && n.error().code != netcore::ErrorCode::WOULD_BLOCK) closed = true;
  }
  EXPECT_TRUE(closed);
  EXPECT_EQ(got, std::string("\x1C\x01\x00timed out during handshake", 29));
  EXPECT_TRUE(log_.Contains(Level::kDebug,
                            "127.0.0.1:" + std::to_string(raw.local_address()->port()) +
                                ": incoming TCP stream timed out during handshake"));
  EXPECT_EQ(Gauge(server_metrics_, "tcp_stream_rejections"), 1.0);
}

// Raw requests the server must refuse, each judged as soon as its bytes
// show it is wrong (a too long body is not waited for).
TEST_F(TcpShardTest, ServerRefusesMalformedRequestsAtOnce) {
  StartServer();
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"longer body announced", std::string("\x0B", 1)},
      {"huge length", std::string("\xFF\xFF\xFF\xFF\x0F", 5)},
      {"zero sockets", std::string("\x0A\x00\x00\x01\x02\x03\x04\x05\x06\x07\x08", 11)},
      {"five-byte length wrapping to 0", std::string("\x80\x80\x80\x80\x10", 5)},
  };
  for (const Case& c : cases) {
    auto raw = netcore::TcpSocket::Create(netcore::Address::Family::IPV4).value();
    ASSERT_TRUE(raw.Connect(server_address_, 2000).ok());
    ASSERT_TRUE(netcore::BlockingWriteAll(
                    raw, {reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size()})
                    .ok());
    (void)raw.SetMode(netcore::SocketMode::NON_BLOCKING);
    std::string got;
    const std::string expected("\x13\x01\x00invalid handshake", 20);
    ASSERT_TRUE(DriveUntil({}, server_.get(), [&] {
      std::uint8_t chunk[64];
      auto n = raw.Read(chunk);
      if (n.ok()) got.append(reinterpret_cast<char*>(chunk), n.value());
      return got.size() >= expected.size();
    })) << c.name;
    EXPECT_EQ(got, expected) << c.name;
  }
  EXPECT_TRUE(log_.ContainsPrefix(Level::kDebug, "127.0.0.1:"));
  EXPECT_EQ(Gauge(server_metrics_, "tcp_stream_rejections"), 4.0);
}

TEST_F(TcpShardTest, LogLinesOfASession) {
  StartServer();
  TcpConnection* client = Connect(1, false);
  ASSERT_TRUE(Drive([&] { return BothUp(); }));
  const std::string server_text = server_address_.string().c_str();
  const std::string local(client->sockets_string().c_str());
  EXPECT_TRUE(log_.Contains(Level::kInfo, "listening for incoming TCP connections on " +
                                              server_text));
  std::string identifier;
  for (const auto& [level, line] : log_.lines) {
    const std::string lead = "establishing singleplex insecure TCP connection to " + server_text +
                             " using identifier ";
    if (line.rfind(lead, 0) == 0) identifier = line.substr(lead.size(), 16);
  }
  ASSERT_EQ(identifier.size(), 16u);
  EXPECT_TRUE(log_.Contains(Level::kInfo, "establishing singleplex insecure TCP connection to " +
                                              server_text + " using identifier " + identifier +
                                              " and local address(es): " + local));
  EXPECT_TRUE(log_.Contains(Level::kInfo, "established singleplex insecure TCP client connection to " +
                                              server_text + " using identifier " + identifier +
                                              " and local address(es): " + local));
  EXPECT_TRUE(log_.Contains(Level::kInfo,
                            "singleplex insecure TCP server connection established using "
                            "identifier " + identifier + " from remote address(es): " + local));
  EXPECT_TRUE(log_.Contains(Level::kDebug, local + ": incoming TCP stream provided handshake "
                                                   "with identifier " + identifier));
  client->RequestShutdown();
  ASSERT_TRUE(Drive([&] { return !client_events_.disconnects.empty(); }));
  EXPECT_TRUE(log_.Contains(Level::kDebug, "TCP connection to " + server_text +
                                               " disconnected: LOCAL_SHUTDOWN: shut down locally"));
}

TEST_F(TcpShardTest, TlsHandshakeAgainstAnUntrustedCertificateFails) {
  StartServer();
  Connect(2, true, "b");
  ASSERT_TRUE(Drive([&] { return !client_events_.failures.empty(); }));
  const auto& error = client_events_.failures[0].second;
  EXPECT_EQ(error.code, ErrorCode::TRANSPORT);
  EXPECT_NE(error.message.find("certificate verify failed"), std::string::npos) << error.message;
  EXPECT_TRUE(log_.ContainsPrefix(Level::kDebug, "TCP connection using identifier "));
}

TEST_F(TcpShardTest, EmptyTrustedCertificateFailsBeforeAnyTlsByte) {
  StartServer();
  Connect(1, true, "");
  ASSERT_TRUE(Drive([&] { return !client_events_.failures.empty(); }));
  EXPECT_EQ(client_events_.failures[0].second.code, ErrorCode::PAYLOAD);
  EXPECT_EQ(std::string(client_events_.failures[0].second.message).rfind(
                "failed to read X509 certificate", 0),
            0u);
  // Names the setting a user left at its default.
  EXPECT_NE(std::string(client_events_.failures[0].second.message).find("security_type is TLS"),
            std::string::npos);
}

TEST_F(TcpShardTest, ShutdownKillAndPeerCloseOfActiveConnections) {
  StartServer();
  TcpConnection* a = Connect(1, false);
  TcpConnection* b = Connect(2, true);
  TcpConnection* c = Connect(1, true);
  ASSERT_TRUE(Drive([&] { return server_events_.successes.size() == 3; }));
  ASSERT_TRUE(Drive([&] { return client_events_.successes.size() == 3; }));
  ASSERT_EQ(Gauge(client_metrics_, "tcp_active_connections"), 3.0);

  // Shutdown: reported at the next pass even with data waiting.
  a->RequestShutdown();
  ASSERT_TRUE(Drive([&] { return !client_events_.disconnects.empty(); }));
  EXPECT_EQ(client_events_.disconnects[0].first, a);
  EXPECT_EQ(client_events_.disconnects[0].second.code, ErrorCode::LOCAL_SHUTDOWN);
  EXPECT_EQ(client_events_.disconnects[0].second.message, "shut down locally");
  EXPECT_TRUE(log_.ContainsPrefix(Level::kDebug, "TCP connection to 127.0.0.1:"));

  // Kill: destroyed at the next pass without a callback.
  b->KillConnection();
  client_.Process(0, 0);
  EXPECT_EQ(client_events_.disconnects.size(), 1u);
  EXPECT_EQ(Gauge(client_metrics_, "tcp_active_connections"), 1.0);

  // The peer's last messages arrive before its close is reported.
  TcpConnection* peer = nullptr;
  for (auto* s : server_events_.successes) {
    if (s->stream_count() == 1 && server_events_.disconnects.empty()) peer = s;
  }
  ASSERT_TRUE(Drive([&] { return server_events_.disconnects.size() == 2; }));
  for (auto& [conn, error] : server_events_.disconnects) {
    if (conn == peer) peer = nullptr;
  }
  for (auto* s : server_events_.successes) {
    bool gone = false;
    for (auto& [conn, error] : server_events_.disconnects) gone = gone || conn == s;
    if (!gone) peer = s;
  }
  ASSERT_NE(peer, nullptr);
  client_events_.events.clear();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(peer->Write(0, Payload("last " + std::to_string(i))).ok());
  peer->RequestShutdown();
  ASSERT_TRUE(Drive([&] { return client_events_.disconnects.size() == 2; }));
  EXPECT_EQ(client_events_.disconnects[1].first, c);
  EXPECT_EQ(client_events_.disconnects[1].second.code, ErrorCode::REMOTE_SHUTDOWN);
  EXPECT_EQ(client_events_.events,
            (std::vector<std::string>{"receive", "receive", "receive", "disconnect"}));
  EXPECT_EQ(client_events_.received[c].back().bytes, "last 2");
  EXPECT_EQ(Gauge(client_metrics_, "tcp_disconnections"), 2.0);
  EXPECT_EQ(Gauge(client_metrics_, "tcp_active_connections"), 0.0);
}

// A secured client's writes made before its shutdown request leave ahead of
// the close, in order per socket, frames longer than a TLS record included;
// a write after the close is accepted and dropped with the connection.
TEST_F(TcpShardTest, SecuredClientWritesBeforeItsShutdownLeaveAheadOfTheClose) {
  StartServer();
  TcpConnection* client = Connect(2, true);
  ASSERT_TRUE(Drive([&] { return BothUp(); }));
  TcpConnection* server = server_events_.successes[0];
  const std::string large(20000, 'L');
  const std::string larger(30000, 'M');
  ASSERT_TRUE(client->Write(0, Payload("first")).ok());
  ASSERT_TRUE(client->Write(0, Payload(large)).ok());
  ASSERT_TRUE(client->Write(1, Payload(larger)).ok());
  ASSERT_TRUE(client->Write(2, Payload("second")).ok());
  client->RequestShutdown();
  ASSERT_TRUE(Drive([&] { return !server_events_.disconnects.empty(); }));
  EXPECT_EQ(server_events_.events,
            (std::vector<std::string>{"success", "receive", "receive", "receive", "receive",
                                      "disconnect"}));
  EXPECT_EQ(server_events_.disconnects[0].second.code, ErrorCode::REMOTE_SHUTDOWN);
  std::map<std::uint64_t, std::vector<std::string>> per_socket;
  for (const auto& message : server_events_.received[server]) {
    per_socket[message.socket].push_back(message.bytes);
  }
  EXPECT_EQ(per_socket[0], (std::vector<std::string>{"first", large, "second"}));
  EXPECT_EQ(per_socket[1], (std::vector<std::string>{larger}));
  ASSERT_EQ(client_events_.disconnects.size(), 1u);
  EXPECT_EQ(client_events_.disconnects[0].second.code, ErrorCode::LOCAL_SHUTDOWN);
  EXPECT_TRUE(client->Write(0, Payload("after the close")).ok());
  client->KillConnection();
  client_.Process(0, 0);
}

// A secured server's large batches go through its sealing thread once it
// runs, small writes behind them too; everything written before its
// shutdown request reaches the client in order ahead of the close.
TEST_F(TcpShardTest, SecuredServerBatchesSealedOnItsThreadLeaveInOrderAheadOfTheClose) {
  StartServer();
  TcpConnection* client = Connect(1, true);
  ASSERT_TRUE(Drive([&] { return BothUp(); }));
  TcpConnection* server = server_events_.successes[0];
  std::vector<std::string> written;
  // The first batch starts the thread; later ones go to it once it runs.
  // A pass of each shard per batch keeps the buffers short (a write piling
  // onto megabytes of unsent bytes would be slow enough for the thread to
  // fall asleep between writes).
  for (int i = 0; i < 2000 && server->writes_taken_for_sealing() < 3; ++i) {
    written.push_back(std::string(70000, static_cast<char>('a' + i % 26)));
    ASSERT_TRUE(server->Write(0, Payload(written.back())).ok());
    written.push_back("small " + std::to_string(i));
    ASSERT_TRUE(server->Write(0, Payload(written.back())).ok());
    server_shard_.Process(0, 0);
    client_.Process(0, 0);
  }
  EXPECT_GE(server->writes_taken_for_sealing(), 3u);
  server->RequestShutdown();
  ASSERT_TRUE(DriveUntil({&server_shard_, &client_}, nullptr,
                         [&] { return !client_events_.disconnects.empty(); }));
  EXPECT_EQ(server->writes_being_sealed(), 0u);
  ExpectReceived(client_events_.received[client], written);
  EXPECT_EQ(client_events_.disconnects[0].second.code, ErrorCode::REMOTE_SHUTDOWN);
}

// The frame fills exactly one read, so the same poll also reads the close:
// data and hang-up are latched together and the data must still arrive.
TEST_F(TcpShardTest, MessageThatArrivesWithThePeersCloseIsDeliveredFirst) {
  StartServer();
  TcpConnection* client = Connect(1, false);
  ASSERT_TRUE(Drive([&] { return BothUp(); }));
  TcpConnection* server = server_events_.successes[0];
  const std::string last(BufferedSocket::kReadChunk - 2, 'L');
  ASSERT_TRUE(server->Write(0, Payload(last)).ok());
  server->RequestShutdown();
  ASSERT_TRUE(DriveUntil({&server_shard_}, nullptr,
                         [&] { return !server_events_.disconnects.empty(); }));
  client_events_.events.clear();
  ASSERT_TRUE(DriveUntil({&client_}, nullptr, [&] { return !client_events_.disconnects.empty(); }));
  EXPECT_EQ(client_events_.events, (std::vector<std::string>{"receive", "disconnect"}));
  ASSERT_EQ(client_events_.received[client].size(), 1u);
  EXPECT_TRUE(client_events_.received[client][0].bytes == last);
  EXPECT_EQ(client_events_.disconnects[0].second.code, ErrorCode::REMOTE_SHUTDOWN);
}

// Over TLS a frame goes on once its own records are decrypted, while the
// records of the frames behind it are still ciphertext: the receiver starts
// on a large batch without waiting for everything one read brought.
TEST_F(TcpShardTest, SecuredFrameGoesOnBeforeTheRecordsBehindItAreDecrypted) {
  StartServer();
  TcpConnection* client = Connect(1, true);
  ASSERT_TRUE(Drive([&] { return BothUp(); }));
  TcpConnection* server = server_events_.successes[0];
  // Two frames of two records each, in the socket before the client reads.
  const std::string first(20000, 'a');
  const std::string second(20000, 'b');
  std::vector<std::size_t> ciphertext_left;
  client_events_.on_receive = [&](TcpConnection* connection, auto, auto) {
    ciphertext_left.push_back(connection->streams()[0].socket->read_buf.size());
  };
  ASSERT_TRUE(server->Write(0, Payload(first)).ok());
  ASSERT_TRUE(server->Write(0, Payload(second)).ok());
  // Only the server moves until both frames wait in the client's socket: a
  // client read between the two writes would see one frame alone.
  const int client_descriptor =
      netcore::detail::GetImpl(client->streams()[0].socket->socket())->descriptor;
  ASSERT_TRUE(DriveUntil({&server_shard_}, server_.get(), [&] {
    int queued = 0;
    return ::ioctl(client_descriptor, FIONREAD, &queued) == 0 &&
           static_cast<std::size_t>(queued) > first.size() + second.size();
  })) << "the server did not send both frames";
  ASSERT_TRUE(Drive([&] { return client_events_.received[client].size() >= 2; }));
  ASSERT_EQ(client_events_.received[client].size(), 2u);
  EXPECT_TRUE(client_events_.received[client][0].bytes == first);
  EXPECT_TRUE(client_events_.received[client][1].bytes == second);
  ASSERT_EQ(ciphertext_left.size(), 2u);
  EXPECT_GT(ciphertext_left[0], second.size());
  EXPECT_EQ(ciphertext_left[1], 0u);
}

// Large frames of a secured stream are handed over in the buffer they were
// decrypted into. A peer may pack several frames into one TLS write, so a
// record can hold the end of one frame and the start of the next: what
// follows a handed-over frame must reach the next message intact.
TEST_F(TcpShardTest, SecuredFramesSharingRecordsArriveWholeWhenHandedOver) {
  StartServer();
  TcpConnection* client = Connect(1, true);
  ASSERT_TRUE(Drive([&] { return BothUp(); }));
  TcpConnection* server = server_events_.successes[0];
  std::vector<std::string> written;
  ByteBuffer frames;
  for (const auto& [size, tag] : std::vector<std::pair<std::size_t, char>>{
           {20000, 'a'}, {30000, 'b'}, {100, 'c'}, {17000, 'd'}, {16384, 'e'}}) {
    written.emplace_back(size, tag);
    ByteBuffer frame = Payload(written.back());
    PrependFrameLength(frame);
    frames.append(frame.span());
  }
  // One TLS write of all five frames, as TcpConnection seals one frame.
  TcpConnection::Stream& stream = server->streams()[0];
  {
    std::lock_guard lock(*stream.ssl_mutex);
    SSL* ssl = stream.ssl->get();
    ASSERT_EQ(SSL_write(ssl, frames.data(), static_cast<int>(frames.size())),
              static_cast<int>(frames.size()));
    (void)TakeTlsStreamOutput(SSL_get_wbio(ssl));
  }
  stream.socket->WriteToSocket();
  ASSERT_TRUE(Drive([&] { return client_events_.received[client].size() >= written.size(); }));
  ExpectReceived(client_events_.received[client], written);
  EXPECT_EQ(client_events_.owned, 4u);  // all but the 100 bytes
}

// Plain frames are handed over in the buffer they were read into; reads
// end anywhere, so what follows a frame is the start of the next.
TEST_F(TcpShardTest, PlainFramesHandedOverLeaveWhatFollowsThemIntact) {
  StartServer();
  TcpConnection* client = Connect(1, false);
  ASSERT_TRUE(Drive([&] { return BothUp(); }));
  TcpConnection* server = server_events_.successes[0];
  std::vector<std::string> written;
  for (const auto& [size, tag] : std::vector<std::pair<std::size_t, char>>{
           {20000, 'a'}, {30000, 'b'}, {100, 'c'}, {70000, 'd'}, {16384, 'e'}, {5, 'f'}}) {
    written.emplace_back(size, tag);
    ASSERT_TRUE(server->Write(0, Payload(written.back())).ok());
  }
  ASSERT_TRUE(Drive([&] { return client_events_.received[client].size() >= written.size(); }));
  ExpectReceived(client_events_.received[client], written);
  EXPECT_EQ(client_events_.owned, 4u);  // all but the 100 and 5 bytes
}

TEST_F(TcpShardTest, MessageOverTheMaximumDisconnectsAfterTheEarlierOnes) {
  StartServer();
  TcpShard small(*logger_, client_metrics_, 10);
  Recorder events;
  small.SetCallbacks(events);
  TcpShard::ClientParameters parameters;
  parameters.timeout_ms = 20000;
  TcpConnection* client = small.CreateClientConnection(server_address_, parameters);
  client->InitiateConnection();
  ASSERT_TRUE(DriveUntil({&small, &server_shard_}, server_.get(),
                         [&] { return !events.successes.empty() && BothUp() == false &&
                                      !server_events_.successes.empty(); }));
  TcpConnection* server = server_events_.successes[0];
  ASSERT_TRUE(server->Write(0, Payload("0123456789")).ok());
  ASSERT_TRUE(server->Write(0, Payload("0123456789a")).ok());
  ASSERT_TRUE(DriveUntil({&small, &server_shard_}, server_.get(),
                         [&] { return !events.disconnects.empty(); }));
  ASSERT_EQ(events.received[client].size(), 1u);
  EXPECT_EQ(events.received[client][0].bytes, "0123456789");
  EXPECT_EQ(events.disconnects[0].second.code, ErrorCode::PAYLOAD);
  EXPECT_EQ(events.disconnects[0].second.message,
            "TCP message of size 11B exceeds the maximum message size of 10B");
}

// The shard's own limit is 4 GiB: once negotiation has settled a smaller
// maximum, the connection's frames are held to it (a peer could otherwise
// announce, and make the client buffer, up to 4 GiB per frame).
TEST_F(TcpShardTest, NegotiatedFrameLimitBoundsWhatAConnectionAccepts) {
  StartServer();
  TcpShard client_shard(*logger_, client_metrics_, 4294967295u);
  Recorder events;
  client_shard.SetCallbacks(events);
  TcpShard::ClientParameters parameters;
  parameters.timeout_ms = 20000;
  TcpConnection* client = client_shard.CreateClientConnection(server_address_, parameters);
  client->InitiateConnection();
  ASSERT_TRUE(DriveUntil({&client_shard, &server_shard_}, server_.get(),
                         [&] { return !events.successes.empty() &&
                                      !server_events_.successes.empty(); }));
  client->SetMaxFrameSize(10);
  TcpConnection* server = server_events_.successes[0];
  ASSERT_TRUE(server->Write(0, Payload("0123456789")).ok());
  ASSERT_TRUE(server->Write(0, Payload("0123456789a")).ok());
  ASSERT_TRUE(DriveUntil({&client_shard, &server_shard_}, server_.get(),
                         [&] { return !events.disconnects.empty(); }));
  ASSERT_EQ(events.received[client].size(), 1u);
  EXPECT_EQ(events.disconnects[0].second.code, ErrorCode::PAYLOAD);
  EXPECT_EQ(events.disconnects[0].second.message,
            "TCP message of size 11B exceeds the maximum message size of 10B");
}

TEST_F(TcpShardTest, SetUpErrorsAndKillsBeforeInitiation) {
  // An address of no family cannot get a socket: reported after initiation.
  TcpShard::ClientParameters parameters;
  parameters.timeout_ms = 1000;
  TcpConnection* broken = client_.CreateClientConnection(netcore::Address(), parameters);
  client_.Tick();
  EXPECT_TRUE(client_events_.failures.empty());
  EXPECT_EQ(Gauge(client_metrics_, "tcp_establishment_initiations"), 1.0);
  broken->InitiateConnection();
  client_.Tick();
  ASSERT_EQ(client_events_.failures.size(), 1u);
  EXPECT_EQ(client_events_.failures[0].second.code, ErrorCode::INVALID_ARGUMENT);
  EXPECT_EQ(std::string(client_events_.failures[0].second.message).rfind(
                "couldn't create TCP socket: ", 0),
            0u);
  EXPECT_TRUE(log_.ContainsPrefix(Level::kDebug, "couldn't initiate TCP connection to "));
  auto written = broken->Write(3, Payload("x"));
  ASSERT_TRUE(written.has_error());
  EXPECT_EQ(written.error().code, ErrorCode::INVALID_ARGUMENT);
  broken->KillConnection();

  // Killed before it was ever initiated: its sockets close at the next tick.
  StartServer();
  TcpConnection* abandoned = client_.CreateClientConnection(server_address_, parameters);
  EXPECT_EQ(Gauge(client_metrics_, "tcp_open_streams"), 1.0);
  abandoned->KillConnection();
  client_.Tick();
  EXPECT_EQ(Gauge(client_metrics_, "tcp_open_streams"), 0.0);
  EXPECT_EQ(client_events_.failures.size(), 1u);
}

TEST_F(TcpShardTest, NoMemoryForTheConnectionThrowsAndQueuesNothing) {
  StartServer();
  TcpShard::ClientParameters parameters;
  parameters.timeout_ms = 1000;
  {
    quendalith::testing_support::CountingAllocator refusing;
    refusing.FailNextAllocationOf(sizeof(TcpConnection));
    EXPECT_THROW(client_.CreateClientConnection(server_address_, parameters), std::bad_alloc);
    EXPECT_EQ(refusing.failures(), 1);
  }
  // Nothing was queued, and the next connection comes up as usual.
  Connect(1, false);
  ASSERT_TRUE(Drive([&] { return BothUp(); }));
  EXPECT_TRUE(client_events_.failures.empty());
  EXPECT_EQ(client_events_.successes.size(), 1u);
}

// Regression: with no memory at all, a live connection's pass threw out of
// the shard (the read buffer that could not grow; the text of a requested
// shutdown), and every later pass threw the same: the connection was never
// disconnected and its owner, waiting for that, waited for good. The
// connection fails instead, its reason's text needing no memory.
TEST_F(TcpShardTest, LiveConnectionWithoutAnyMemoryIsDisconnected) {
  struct Case {
    const char* name;
    bool peer_sends;
    bool shutdown;
    ErrorCode code;
    const char* message;
  };
  const Case cases[] = {
      {"input arrives", true, false, ErrorCode::PAYLOAD, "out of memory"},
      {"shutdown requested", false, true, ErrorCode::LOCAL_SHUTDOWN, ""},
      {"both", true, true, ErrorCode::LOCAL_SHUTDOWN, ""},
  };
  StartServer();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client_events_ = Recorder();
    server_events_ = Recorder();
    TcpConnection* client = Connect(1, false);
    ASSERT_TRUE(Drive([&] { return BothUp(); }));
    // A pass with memory settles the poll's set.
    client_.ProcessOnce(1000, nullptr);
    if (c.peer_sends) {
      // More than the read buffer's room from the handshake: it must grow.
      ASSERT_TRUE(server_events_.successes[0]->Write(1, Payload(std::string(200000, 'i'))).ok());
      ASSERT_TRUE(DriveUntil({&server_shard_}, nullptr, [&] {
        return server_events_.successes[0]->streams()[0].socket->bytes_written.load() >= 65536;
      }));
    }
    {
      quendalith::testing_support::CountingAllocator refusing;
      refusing.FailNextAllocations(1 << 30);
      if (c.shutdown) client->RequestShutdown();
      // Bounded: the passes a disconnect takes are a few, not 200.
      for (int pass = 0; pass < 200 && client_events_.disconnects.empty(); ++pass) {
        ASSERT_NO_THROW(client_.ProcessOnce(1000, nullptr));
      }
    }
    ASSERT_EQ(client_events_.disconnects.size(), 1u);
    EXPECT_EQ(client_events_.disconnects[0].first, client);
    EXPECT_EQ(client_events_.disconnects[0].second.code, c.code);
    EXPECT_EQ(client_events_.disconnects[0].second.message, c.message);
    client->KillConnection();
    server_events_.successes[0]->KillConnection();
    client_.Tick();
    client_.ProcessOnce(1000, nullptr);
  }
}

TEST_F(TcpShardTest, CancelledSetUpReportsTheCancellation) {
  StartServer();
  TcpConnection* connection = Connect(1, false);
  connection->RequestShutdown();
  client_.Tick();
  ASSERT_TRUE(Drive([&] { return !client_events_.failures.empty(); }));
  EXPECT_EQ(client_events_.failures[0].second.code, ErrorCode::LOCAL_SHUTDOWN);
  EXPECT_EQ(client_events_.failures[0].second.message, "connection attempt cancelled");
}

TEST_F(TcpShardTest, WorksOverIpv6Loopback) {
  StartServer(20000, netcore::Address::Family::IPV6);
  ASSERT_EQ(server_address_.family(), netcore::Address::Family::IPV6);
  TcpConnection* client = Connect(2, true);
  ASSERT_TRUE(Drive([&] { return BothUp(); }));
  ASSERT_TRUE(client->Write(1, Payload("over v6")).ok());
  ASSERT_TRUE(Drive([&] { return server_events_.MessageCount() == 1; }));
  EXPECT_TRUE(log_.ContainsPrefix(Level::kInfo, "listening for incoming TCP connections on [::1]:"));
}

TEST_F(TcpShardTest, ServerStartFailures) {
  TcpServer::ServerParameters parameters;
  parameters.certificate = certificates_->Certificate("a");
  auto no_key = TcpServer::Create(parameters, LoopbackV4(0), {&server_shard_}, *logger_,
                                  server_metrics_, kMaxMessage);
  ASSERT_TRUE(no_key.has_error());
  EXPECT_EQ(no_key.error().code, ErrorCode::PAYLOAD);
  auto no_shards = TcpServer::Create({}, LoopbackV4(0), {}, *logger_, server_metrics_, kMaxMessage);
  ASSERT_TRUE(no_shards.has_error());
  EXPECT_EQ(no_shards.error().code, ErrorCode::INVALID_ARGUMENT);
  StartServer();
  // The same port without SO_REUSEPORT on the other side: bind fails.
  auto plain = netcore::TcpSocket::Create(netcore::Address::Family::IPV4).value();
  auto taken = plain.Bind(server_address_);
  (void)taken;
  auto blocker = netcore::TcpSocket::Create(netcore::Address::Family::IPV4).value();
  ASSERT_TRUE(blocker.Bind(LoopbackV4(0)).ok());
  ASSERT_TRUE(blocker.Listen(1).ok());
  auto clash = TcpServer::Create({}, blocker.local_address().value(), {&server_shard_}, *logger_,
                                 server_metrics_, kMaxMessage);
  ASSERT_TRUE(clash.has_error());
  EXPECT_EQ(std::string(clash.error().message)
                .rfind("couldn't bind TCP server socket to local address 127.0.0.1:", 0),
            0u)
      << clash.error().message;
  EXPECT_TRUE(log_.ContainsPrefix(Level::kError, "TRANSPORT: couldn't bind TCP server socket"));
}

}  // namespace
}  // namespace quendalith::shunt::connection
