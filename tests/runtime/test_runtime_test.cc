// The test runtime against the library's client runtime over loopback: TLS
// and plain TCP, traffic both ways, and every fault the runtime injects.
#include "tests/runtime/test_runtime.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "shunt/protocol_factory/protocol_factory.h"
#include "shunt/protocol_factory/session_stack_factory.h"
#include "shunt/runtime/client_connection_manager.h"
#include "tests/runtime/test_certificate.h"
#include "tests/runtime/wire_message.h"
#include "tests/support/lossy_network.h"

namespace quendalith::testing {
namespace {

using shunt::ErrorCode;

Bytes B(std::string_view text) { return Bytes(text.begin(), text.end()); }

shunt::WorkerConfiguration Worker(const std::string& id) {
  shunt::WorkerConfiguration c;
  c.worker_entity_id = 7;
  c.worker_id = qsl::string(id);
  c.worker_layers.push_back("physics");
  c.worker_flags.emplace("mode", "test");
  return c;
}

// What a client over a UDP session asks for: the KCP group ("ModularKcp")
// or the shove group, with optional erasure coding and compression.
struct KcpRequest {
  bool erasure_coding = false;
  bool compression = false;
  bool shove = false;
};

// One client connection through the library's client runtime, recording
// what the user's callbacks see ("msg:<text>", "err:<CODE>:<text>"). Over
// TCP, or over a UDP session with the KCP protocol when `kcp` is given.
class Client {
 public:
  explicit Client(std::uint16_t port, const std::string& token, bool tls = false,
                  const std::string& certificate = "", std::uint64_t heartbeat_timeout_ms = 0,
                  std::uint64_t connect_timeout_ms = 5000,
                  std::optional<KcpRequest> kcp = std::nullopt) {
    static shunt::protocol::ProtocolFactoryImpl factory;
    static shunt::datagram::UdpSessionStackFactory sessions;
    shunt::ClientConnectionManager::Parameters p;
    p.protocol_factory = &factory;
    if (kcp) {
      p.session_stack_factory = &sessions;
      p.execution.udp_concurrency = 1;
      p.execution.tcp_concurrency = 0;
    }
    auto logger = std::make_shared<logging::Logger>(logging::LogsinkConfigs{});
    auto manager = shunt::ClientConnectionManager::Create(p, logger);
    EXPECT_TRUE(manager.ok());
    manager_ = std::move(manager.value());
    shunt::ClientConnectionParameters c;
    c.session_token = qsl::string(token);
    c.security_layer = tls ? 1 : 0;
    if (tls) c.deployment_certificate = qsl::string(certificate);
    if (kcp && kcp->shove) {
      c.requested_settings.shove_settings.emplace();
    } else if (kcp) {
      c.requested_settings.kcp_settings.emplace();
      if (kcp->erasure_coding) {
        c.requested_settings.erasure_codec_upstream = shunt::ErasureCodecParameters{8, 2, 16};
        c.requested_settings.erasure_codec_downstream = shunt::ErasureCodecParameters{8, 2, 16};
      }
      if (kcp->compression) {
        c.requested_settings.compression_upstream.emplace();
        c.requested_settings.compression_downstream.emplace();
      }
    } else {
      c.requested_settings.tcp_settings.emplace();
    }
    c.requested_settings.flow_control.emplace();
    c.requested_settings.general_upstream.emplace();
    c.requested_settings.general_upstream->shutdown_timeout_ms = 300;
    if (heartbeat_timeout_ms != 0) {
      c.requested_settings.heartbeating_downstream =
          shunt::HeartbeatParameters{heartbeat_timeout_ms, heartbeat_timeout_ms};
    }
    c.connection_timeout_ms = connect_timeout_ms;
    shunt::Connection::Callbacks callbacks;
    callbacks.message_callback = [this](qsl::small_devector<unsigned char, 0>&& m) {
      Add("msg:" + std::string(m.begin(), m.end()));
    };
    callbacks.error_callback = [this](const ErrorT<ErrorCode>& e) {
      Add(std::string("err:") + shunt::ErrorCodeToString(e.code) + ":" + std::string(e.message));
    };
    auto future = manager_->InitiateClientConnection("127.0.0.1", port, c, logger, callbacks, {});
    future.OnComplete([this](shunt::ConnectionResult r) {
      std::lock_guard<std::mutex> lock(mutex_);
      result_.emplace(std::move(r));
      cv_.notify_all();
    });
    std::unique_lock<std::mutex> lock(mutex_);
    EXPECT_TRUE(cv_.wait_for(lock, std::chrono::seconds(10), [this] { return result_.has_value(); }));
  }
  // The connection first (a graceful shutdown), then the runtime.
  ~Client() {
    DestroyConnection();
    manager_.reset();
  }

  bool connected() { return result_ && result_->ok(); }
  std::string failure() {
    if (!result_ || result_->ok()) return "";
    return std::string(ErrorCodeToString(result_->error().code)) + ":" +
           std::string(result_->message());
  }
  shunt::Connection& connection() { return result_->value(); }
  void DestroyConnection() {
    if (result_ && result_->ok()) shunt::Connection gone = std::move(result_->value());
  }

  // Waits for `count` callback entries.
  std::vector<std::string> WaitLog(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return log_.size() >= count; });
    return log_;
  }

 private:
  void Add(std::string entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    log_.push_back(std::move(entry));
    cv_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> log_;
  std::optional<shunt::ConnectionResult> result_;
  qsl::unique_ptr<shunt::ClientConnectionManager> manager_;
};

// Runtimes call FindField on every message; it must agree with SplitFields:
// the first field of a number, nothing for a malformed message even when
// the field came before the fault.
TEST(WireMessage, FindFieldAgreesWithSplitFields) {
  const WireMessage valid =
      WireMessage().Varint(1, 7).Bytes(4, "first").Varint(4, 9).Message(2, WireMessage().Varint(4, 3));
  const std::string truncated = std::string(valid.view()) + "\x22\x05" "ab";  // field 4, 5 bytes, 2 there
  const std::string bad_type = std::string(valid.view()) + "\x0f";           // wire type 7
  struct Case {
    std::string_view message;
    std::uint32_t number;
    std::optional<std::string_view> bytes;  // nothing: no field found
  };
  const Case cases[] = {
      {valid.view(), 4, "first"}, {valid.view(), 2, std::string_view("\x20\x03", 2)},
      {valid.view(), 5, std::nullopt}, {truncated, 4, std::nullopt},
      {bad_type, 1, std::nullopt},    {"", 1, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto found = FindField(c.message, c.number);
    ASSERT_EQ(found.has_value(), c.bytes.has_value()) << c.number;
    if (found) {
      EXPECT_EQ(found->bytes, *c.bytes);
    }
    const auto fields = SplitFields(c.message);
    EXPECT_EQ(fields.has_value(), c.message == valid.view() || c.message.empty());
  }
  EXPECT_EQ(FindField(valid.view(), 1)->varint, 7u);
}

TEST(TestRuntime, TlsWorkerExchangesBothWaysAndItsShutdownIsAcknowledged) {
  TestCertificate certificate;
  ASSERT_TRUE(certificate.ok);
  std::string error;
  auto runtime = TestRuntime::Start({certificate.certificate, certificate.key, {}, false}, &error);
  ASSERT_NE(runtime, nullptr) << error;
  auto& worker = runtime->AddWorker("token", Worker("w1"));
  Client client(runtime->port(), "token", true, certificate.certificate);
  ASSERT_TRUE(client.connected()) << client.failure();
  ASSERT_TRUE(worker.WaitConnected());
  EXPECT_EQ(*client.connection().InitialConfiguration(), Worker("w1"));

  const Bytes up = B("from the worker");
  client.connection().SendRaw(up.data(), up.size(), 0, true);
  client.connection().Flush();
  EXPECT_EQ(worker.WaitForMessage(), up);
  worker.Send(B("to the worker"));
  EXPECT_EQ(client.WaitLog(1), std::vector<std::string>{"msg:to the worker"});

  // A responder answers some messages at once and leaves the rest.
  worker.SetResponder([](std::span<const std::uint8_t> message, std::vector<Bytes>& replies) {
    if (!std::ranges::equal(message, B("ping"))) return false;
    replies.push_back(B("pong"));
    return true;
  });
  for (const char* text : {"ping", "other"}) {
    const Bytes bytes = B(text);
    client.connection().SendRaw(bytes.data(), bytes.size(), 0, true);
  }
  client.connection().Flush();
  EXPECT_EQ(client.WaitLog(2), (std::vector<std::string>{"msg:to the worker", "msg:pong"}));
  EXPECT_EQ(worker.WaitForMessage(), B("other"));

  client.DestroyConnection();
  auto end = worker.WaitForEnd();
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->code, ErrorCode::REMOTE_SHUTDOWN);
  EXPECT_EQ(end->message,
            "the client shutdown with message: LOCAL_SHUTDOWN: connection shut down locally");
}

// "ModularKcp": a UDP session (insecure or DTLS) carrying the KCP protocol,
// with and without erasure coding and compression.
TEST(TestRuntime, KcpWorkerExchangesBothWaysAndShutsDownCleanly) {
  TestCertificate certificate;
  ASSERT_TRUE(certificate.ok);
  std::string error;
  auto runtime = TestRuntime::Start({certificate.certificate, certificate.key, {}, false}, &error);
  ASSERT_NE(runtime, nullptr) << error;
  int n = 0;
  for (bool dtls : {false, true}) {
    for (KcpRequest request : {KcpRequest{false, false}, KcpRequest{true, false}, KcpRequest{false, true},
                               KcpRequest{true, true}}) {
      SCOPED_TRACE(std::string(dtls ? "DTLS" : "insecure") + (request.erasure_coding ? " fec" : "") +
                   (request.compression ? " compression" : ""));
      const std::string token = "kcp" + std::to_string(n++);
      auto& worker = runtime->AddWorker(token, Worker(token));
      Client client(runtime->udp_port(), token, dtls, certificate.certificate, 0, 5000, request);
      ASSERT_TRUE(client.connected()) << client.failure();
      ASSERT_TRUE(worker.WaitConnected());
      EXPECT_EQ(*client.connection().InitialConfiguration(), Worker(token));

      std::vector<std::string> expected;
      for (int i = 0; i < 20; ++i) {
        const Bytes up = B("up " + std::to_string(i) + std::string(i * 300, 'x'));
        client.connection().SendRaw(up.data(), up.size(), i % 3, true);
        const std::string down = "down " + std::to_string(i) + std::string(i * 500, 'y');
        worker.Send(B(down));
        expected.push_back("msg:" + down);
      }
      client.connection().Flush();
      // Ordered per stream (stream i % 3); the streams interleave freely.
      std::vector<int> last(3, -1);
      for (int k = 0; k < 20; ++k) {
        auto m = worker.WaitForMessage();
        ASSERT_TRUE(m.has_value());
        const int i = std::stoi(std::string(m->begin() + 3, m->end()));
        EXPECT_EQ(*m, B("up " + std::to_string(i) + std::string(i * 300, 'x')));
        EXPECT_GT(i, last[i % 3]);
        last[i % 3] = i;
      }
      EXPECT_EQ(last, (std::vector<int>{18, 19, 17}));
      EXPECT_EQ(client.WaitLog(20), expected);

      client.DestroyConnection();
      auto end = worker.WaitForEnd();
      ASSERT_TRUE(end.has_value());
      EXPECT_EQ(end->code, ErrorCode::REMOTE_SHUTDOWN);
      EXPECT_EQ(end->message,
                "the client shutdown with message: LOCAL_SHUTDOWN: connection shut down locally");
    }
  }
}

// The shove protocol carried over an insecure UDP session.
TEST(TestRuntime, ShoveWorkerOverAUdpSessionExchangesBothWays) {
  auto runtime = TestRuntime::Start({});
  ASSERT_NE(runtime, nullptr);
  auto& worker = runtime->AddWorker("shove", Worker("shove"));
  Client client(runtime->udp_port(), "shove", false, "", 0, 5000, KcpRequest{false, false, true});
  ASSERT_TRUE(client.connected()) << client.failure();
  ASSERT_TRUE(worker.WaitConnected());
  std::vector<std::string> expected;
  for (int i = 0; i < 10; ++i) {
    // Up to 12 kB: the larger ones travel as shove fragments.
    const Bytes up = B("up " + std::to_string(i) + std::string(i * 1200, 'u'));
    client.connection().SendRaw(up.data(), up.size(), 0, true);
    const std::string down = "down " + std::to_string(i) + std::string(i * 1300, 'd');
    worker.Send(B(down));
    expected.push_back("msg:" + down);
  }
  client.connection().Flush();
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(worker.WaitForMessage(), B("up " + std::to_string(i) + std::string(i * 1200, 'u')));
  }
  EXPECT_EQ(client.WaitLog(10), expected);
  client.DestroyConnection();
  auto end = worker.WaitForEnd();
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->code, ErrorCode::REMOTE_SHUTDOWN);
}

// Over a link that loses a third of the datagrams (seeded), the session
// handshake and the negotiation request and response are sent again until
// they get through; several seeds so that each kind of datagram is lost at
// least once across the runs. (The shutdown message is resent only within
// the short shutdown time-out these clients ask for, so the runtime may
// learn of the end only from its heartbeat time-out: not checked here.)
TEST(TestRuntime, KcpNegotiationSurvivesHeavyLoss) {
  auto runtime = TestRuntime::Start({});
  ASSERT_NE(runtime, nullptr);
  std::uint64_t dropped = 0;
  for (std::uint64_t seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE(seed);
    LossyOptions lossy;
    lossy.seed = seed;
    lossy.loss = 0.33;
    lossy.reorder = 0.1;
    lossy.duplicate = 0.1;
    LossyUdpRelay relay(lossy, runtime->udp_port());
    const std::string token = "lossy" + std::to_string(seed);
    auto& worker = runtime->AddWorker(token, Worker(token));
    {
      Client client(relay.port(), token, false, "", 0, 20000, KcpRequest{});
      ASSERT_TRUE(client.connected()) << client.failure();
      ASSERT_TRUE(worker.WaitConnected());
      worker.Send(B("hello"));
      EXPECT_EQ(client.WaitLog(1), std::vector<std::string>{"msg:hello"});
    }
    dropped += relay.upstream_counters().dropped + relay.downstream_counters().dropped;
  }
  EXPECT_GT(dropped, 0u);
}

TEST(TestRuntime, FaultsEndTheClientWithTheirErrors) {
  auto runtime = TestRuntime::Start({});
  ASSERT_NE(runtime, nullptr);
  {  // a shutdown with a text
    auto& worker = runtime->AddWorker("a", Worker("a"));
    Client client(runtime->port(), "a");
    ASSERT_TRUE(client.connected());
    worker.Shutdown("maintenance");
    EXPECT_EQ(client.WaitLog(1),
              std::vector<std::string>{"err:REMOTE_SHUTDOWN:the server shutdown with message: "
                                       "LOCAL_SHUTDOWN: maintenance"});
  }
  {  // an abrupt close: a transport error, no shutdown text
    auto& worker = runtime->AddWorker("b", Worker("b"));
    Client client(runtime->port(), "b");
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(worker.WaitConnected());
    worker.Abort();
    const auto log = client.WaitLog(1);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].rfind("err:", 0), 0u);
    EXPECT_EQ(log[0].find("shutdown with message"), std::string::npos) << log[0];
  }
  {  // garbage reaches the client as a message; deciding it is garbage is the pipeline's job
    auto& worker = runtime->AddWorker("c", Worker("c"));
    Client client(runtime->port(), "c");
    ASSERT_TRUE(client.connected());
    worker.Send(Bytes{0xff, 0xff, 0xff});
    EXPECT_EQ(client.WaitLog(1), std::vector<std::string>{"msg:\xff\xff\xff"});
  }
  {  // a negotiation error: a token the runtime does not know
    Client client(runtime->port(), "unknown");
    EXPECT_EQ(client.failure(), "REMOTE_SHUTDOWN:INVALID_ARGUMENT: unknown session token");
  }
  {  // the heartbeat time-out: the runtime goes silent
    auto& worker = runtime->AddWorker("d", Worker("d"));
    Client client(runtime->port(), "d", false, "", 300);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(worker.WaitConnected());
    runtime->SetPaused(true);
    EXPECT_EQ(client.WaitLog(1),
              std::vector<std::string>{"err:TRANSPORT:heartbeat timeout after 300 ms"});
    runtime->SetPaused(false);
  }
}

TEST(TestRuntime, StalledNegotiationTimesOut) {
  TestRuntime::Options options;
  options.stall_negotiation = true;
  auto runtime = TestRuntime::Start(options);
  ASSERT_NE(runtime, nullptr);
  runtime->AddWorker("token", Worker("w1"));
  Client client(runtime->port(), "token", false, "", 0, 300);
  EXPECT_EQ(client.failure(), "TIMEOUT:timed out during protocol negotiation");
}

}  // namespace
}  // namespace quendalith::testing
