// The library's client shard and server against tests/tcp_peer/tcp_peer.py,
// a peer written from the byte layout alone.
#include <gtest/gtest.h>
#include <stdio.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shunt/tcp/tcp_server.h"
#include "shunt/tcp/tcp_shard.h"
#include "shunt/tcp/testing/tcp.h"

namespace quendalith::shunt::connection {
namespace {

using namespace testing_support;

// Checks the client shard and the server against a Python process over loopback TCP. The script's
// printed lines are both its verdict and the tests' means of synchronising: a test starts the
// process, waits for a line such as "port ", and drives the shard until a further line or a
// recorded event appears. Script output is gathered on a separate thread, while connection work
// advances only when a test drives it. The fixture joins the shard to an event recorder, and the
// server tests add a listener feeding that same shard.
constexpr std::uint64_t kMaxMessage = 1 << 20;

// Runs the peer script; its output lines are collected on a thread.
class PythonPeer {
 public:
  // The exec replaces popen's shell with the timeout command, which ends the script after 60
  // seconds. That bounds the reader thread, and so the join in the destructor. Redirecting stderr
  // puts Python tracebacks among the lines that All() shows on failure.
  explicit PythonPeer(const std::string& arguments) {
    const char* script = std::getenv("QW_TCP_PEER");
    EXPECT_NE(script, nullptr) << "QW_TCP_PEER is not set (run through ctest)";
    pipe_ = ::popen(("exec timeout 60 /usr/bin/python3 " + std::string(script ? script : "") +
                     " " + arguments + " 2>&1")
                        .c_str(),
                    "r");
    // Started in the body rather than the initialiser list, because the thread uses mutex_, lines_
    // and finished_, which are declared after reader_ and so are constructed later.
    reader_ = std::thread([this] {
      char line[1024];
      // The blocking read happens outside the lock, so Has() and Line() never wait for the script.
      // A null pipe skips the loop and goes straight to finished_. Output lines longer than 1023
      // characters are stored in pieces.
      while (pipe_ != nullptr && std::fgets(line, sizeof(line), pipe_) != nullptr) {
        std::lock_guard lock(mutex_);
        lines_.emplace_back(line);
        if (!lines_.back().empty() && lines_.back().back() == '\n') lines_.back().pop_back();
      }
      // Set only after the last line is stored, so whoever sees finished() true can find the
      // complete output in lines_.
      finished_ = true;
    });
  }
  // Joins before pclose because the thread is still reading from pipe_. The join lasts until the
  // script's output ends, and nothing drives the shard meanwhile, so a script still waiting for
  // the library holds it until the timeout.
  ~PythonPeer() {
    reader_.join();
    if (pipe_ != nullptr) status_ = ::pclose(pipe_);
  }
  bool Has(const std::string& prefix) const {
    std::lock_guard lock(mutex_);
    for (const auto& line : lines_) {
      if (line.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }
  // Returns a copy, since the reader may reallocate lines_ once the lock is released; empty when
  // no line matches.
  std::string Line(const std::string& prefix) const {
    std::lock_guard lock(mutex_);
    for (const auto& line : lines_) {
      if (line.rfind(prefix, 0) == 0) return line;
    }
    return {};
  }
  std::string All() const {
    std::lock_guard lock(mutex_);
    std::string out;
    for (const auto& line : lines_) out += line + "\n";
    return out;
  }
  bool finished() const { return finished_; }

 private:
  FILE* pipe_ = nullptr;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  std::atomic<bool> finished_{false};
  int status_ = 0;
};

class TcpPeer : public ::testing::Test {
 protected:
  // Also runs for each derived suite. Suites run one after another, so the single static pointer
  // is filled and cleared in turn.
  static void SetUpTestSuite() { certificates_ = new TestCertificates(); }
  static void TearDownTestSuite() {
    delete certificates_;
    certificates_ = nullptr;
  }
  TcpPeer() { shard_.SetCallbacks(events_); }

  // Drives until the peer printed `prefix` (or ended).
  bool WaitFor(const PythonPeer& peer, const std::string& prefix, TcpServer* server = nullptr) {
    // Stopping on finished() avoids waiting on a script that has already died. The second Has()
    // decides the result, and also catches a line stored between the first Has() and the
    // finished() check.
    return DriveUntil({&shard_}, server, [&] { return peer.Has(prefix) || peer.finished(); }) &&
           peer.Has(prefix);
  }

  // Zero means the script ended or the wait gave up before a port was printed. "port 40123" yields
  // 40123, as the prefix is five characters long.
  std::uint16_t PortOf(const PythonPeer& peer) {
    if (!WaitFor(peer, "port ")) return 0;
    return static_cast<std::uint16_t>(std::stoi(peer.Line("port ").substr(5)));
  }

  // Only starts the connection: the caller must drive shard_ before success or failure is recorded
  // in events_.
  TcpConnection* Connect(std::uint16_t port, std::uint8_t sockets, bool tls) {
    TcpShard::ClientParameters parameters;
    parameters.security = tls ? 1 : 0;
    parameters.trusted_certificate = certificates_->Certificate("a");
    parameters.socket_count = sockets;
    parameters.timeout_ms = 20000;
    TcpConnection* connection = shard_.CreateClientConnection(LoopbackV4(port), parameters);
    connection->InitiateConnection();
    return connection;
  }

  static TestCertificates* certificates_;
  // Declaration order matters from here: logger_ writes to log_, and shard_ refers to logger_ and
  // metrics_, so each must be built before its user and destroyed after it.
  CapturedLog log_;
  std::unique_ptr<logging::Logger> logger_ = MakeLogger(&log_);
  InternalMetrics metrics_;
  TcpShard shard_{*logger_, metrics_, kMaxMessage};
  Recorder events_;
};

TestCertificates* TcpPeer::certificates_ = nullptr;

// The client shard against the Python server: several sockets, frames both
// ways, then the "end" frame and the peer's close.
struct ClientCase {
  const char* scenario;
  std::uint8_t sockets;
  // Must agree with the scenario, because the script is told only the scenario's name.
  bool tls;
};

class TcpPeerClient : public TcpPeer, public ::testing::WithParamInterface<ClientCase> {};

TEST_P(TcpPeerClient, ExchangesFramesWithThePythonServer) {
  const ClientCase c = GetParam();
  PythonPeer peer(std::string("server ") + c.scenario + " " + std::to_string(c.sockets) + " " +
                  certificates_->Path("a", "crt") + " " + certificates_->Path("a", "key"));
  const std::uint16_t port = PortOf(peer);
  ASSERT_NE(port, 0) << peer.All();
  TcpConnection* connection = Connect(port, c.sockets, c.tls);
  ASSERT_TRUE(DriveUntil({&shard_}, nullptr, [&] { return !events_.successes.empty(); }))
      << peer.All();
  EXPECT_TRUE(WaitFor(peer, std::string("ok request security=") + (c.tls ? "1" : "0") +
                       " count=" + std::to_string(c.sockets)))
      << peer.All();
  const bool trailing = std::string(c.scenario) == "trailing";
  if (trailing) {
    // The frames that followed the responses arrive without further traffic.
    ASSERT_TRUE(DriveUntil({&shard_}, nullptr,
                           [&] { return events_.MessageCount() == 2u * c.sockets; }));
    // Each socket must deliver "early <i>" and then an empty frame, so an empty message counts as
    // a message and order holds per socket.
    for (std::uint64_t i = 0; i < c.sockets; ++i) {
      std::vector<std::string> on_socket;
      for (const auto& m : events_.received[connection]) {
        if (m.socket == i) on_socket.push_back(m.bytes);
      }
      EXPECT_EQ(on_socket, (std::vector<std::string>{"early " + std::to_string(i), ""}));
    }
    // Leaves only the echoes for the count and the content checks below.
    events_.received.clear();
  }
  // The peer serves its sockets one after another, each until "end".
  for (std::uint64_t stream = 0; stream < 2u * c.sockets; ++stream) {
    // Stream s travels on socket s % sockets: with 3 sockets, "m1" and "m4" both use socket 1.
    ASSERT_TRUE(connection->Write(stream, Payload("m" + std::to_string(stream))).ok());
  }
  // Streams 0 to sockets - 1 reach each socket once, behind its two payloads, so both are echoed
  // before that socket ends.
  for (std::uint64_t s = 0; s < c.sockets; ++s) ASSERT_TRUE(connection->Write(s, Payload("end")).ok());
  ASSERT_TRUE(DriveUntil({&shard_}, nullptr, [&] { return !events_.disconnects.empty(); }))
      << peer.All();
  EXPECT_EQ(events_.MessageCount(), 2u * c.sockets) << [&] {
    std::string seen = std::string(events_.disconnects[0].second.message) + ":";
    for (const auto& m : events_.received[connection]) {
      seen += " [" + std::to_string(m.socket) + "]" + m.bytes;
    }
    return seen + "\n" + peer.All();
  }();
  for (const auto& m : events_.received[connection]) {
    // "echo m4" gives stream 4, which with 3 sockets must have come back on socket 1.
    const std::uint64_t stream = std::stoull(m.bytes.substr(6));
    EXPECT_EQ(m.bytes.substr(0, 6), "echo m");
    EXPECT_EQ(m.socket, stream % c.sockets);
  }
  EXPECT_EQ(events_.disconnects[0].second.code, ErrorCode::REMOTE_SHUTDOWN);
  if (c.tls) {
    EXPECT_EQ(events_.disconnects[0].second.message, "SSL shutdown");
  }
  connection->KillConnection();
}

INSTANTIATE_TEST_SUITE_P(Scenarios, TcpPeerClient,
                         ::testing::Values(ClientCase{"accept", 1, false},
                                           ClientCase{"accept", 3, false},
                                           ClientCase{"split", 2, false},
                                           ClientCase{"trailing", 2, false},
                                           ClientCase{"tls", 2, true}),
                         [](const auto& info) {
                           // Test names must be unique and hold only letters, digits and
                           // underscores; the socket count tells accept_1 from accept_3.
                           return std::string(info.param.scenario) + "_" +
                                  std::to_string(info.param.sockets);
                         });

TEST_F(TcpPeer, RefusalOnTheFirstSocketFailsTheConnectionWithItsText) {
  PythonPeer peer("server refuse 2");
  const std::uint16_t port = PortOf(peer);
  ASSERT_NE(port, 0) << peer.All();
  Connect(port, 2, false);
  ASSERT_TRUE(DriveUntil({&shard_}, nullptr, [&] { return !events_.failures.empty(); }));
  EXPECT_EQ(events_.failures[0].second.code, ErrorCode::REMOTE_SHUTDOWN);
  EXPECT_EQ(events_.failures[0].second.message, "go away");
  // The shard is driven on after the failure, so the script can observe the client closing its
  // side.
  EXPECT_TRUE(WaitFor(peer, "ok closed by client")) << peer.All();
}

TEST_F(TcpPeer, InvalidResponseFailsWithPayload) {
  PythonPeer peer("server invalid 1");
  const std::uint16_t port = PortOf(peer);
  ASSERT_NE(port, 0) << peer.All();
  Connect(port, 1, false);
  ASSERT_TRUE(DriveUntil({&shard_}, nullptr, [&] { return !events_.failures.empty(); }));
  // The code separates an unreadable response from a refusal, which reports REMOTE_SHUTDOWN with
  // the server's text.
  EXPECT_EQ(events_.failures[0].second.code, ErrorCode::PAYLOAD);
  EXPECT_EQ(events_.failures[0].second.message, "server returned invalid handshake response");
}

// The library's server against the Python client.
class TcpPeerServer : public TcpPeer {
 protected:
  // Binds port 0 so the system picks a free port, then reads it back for the script's arguments. A
  // failed assertion returns from this helper only, leaving server_ null and port_ 0.
  void StartServer() {
    TcpServer::ServerParameters parameters;
    parameters.certificate = certificates_->Certificate("a");
    parameters.private_key = certificates_->Key("a");
    auto server = TcpServer::Create(parameters, LoopbackV4(0), {&shard_}, *logger_, metrics_,
                                    kMaxMessage);
    ASSERT_TRUE(server.ok()) << server.message();
    server_ = std::move(server).value();
    port_ = server_->local_address()->port();
    // Echo every message on the socket it came from.
    events_.on_receive = [](TcpConnection* connection, std::span<const std::uint8_t> message,
                            std::uint64_t socket) {
      ByteBuffer echo(reinterpret_cast<const std::uint8_t*>("echo "), 5);
      echo.append(message);
      ASSERT_TRUE(connection->Write(socket, std::move(echo)).ok());
    };
  }
  // As a member of the derived fixture it is destroyed before the shard, logger and metrics it was
  // created with.
  qsl::unique_ptr<TcpServer> server_;
  std::uint16_t port_ = 0;
};

TEST_F(TcpPeerServer, ClearAndTlsClientsGetEchoes) {
  StartServer();
  for (const char* scenario : {"clear", "tls"}) {
    PythonPeer peer("client " + std::to_string(port_) + " " + scenario + " " +
                    certificates_->Path("a", "crt"));
    // The server is passed along so that it is driven together with the shard while the script
    // connects.
    EXPECT_TRUE(WaitFor(peer, "ok echoed", server_.get())) << scenario << "\n" << peer.All();
  }
  EXPECT_EQ(events_.successes.size(), 2u);
}

TEST_F(TcpPeerServer, MalformedAndMismatchedRequestsAreRefused) {
  StartServer();
  PythonPeer invalid("client " + std::to_string(port_) + " invalid");
  EXPECT_TRUE(WaitFor(invalid, "ok refused invalid handshake", server_.get())) << invalid.All();
  // Uses the server that has just refused a malformed request, so it must still be accepting
  // connections.
  PythonPeer mismatch("client " + std::to_string(port_) + " mismatch");
  EXPECT_TRUE(WaitFor(mismatch, "ok refused mismatched handshake for identifier 0102030405060708",
                      server_.get()))
      << mismatch.All();
  EXPECT_TRUE(log_.ContainsPrefix(logging::Level::kDebug, "127.0.0.1:"));
}

}  // namespace
}  // namespace quendalith::shunt::connection
