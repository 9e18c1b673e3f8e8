// The TCP transport over a real logical TCP connection: a client shard of
// the TCP layer against the layer's server, on loopback.
#include "shunt/runtime/tcp_transport.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <vector>

#include "shunt/negotiation/protocol_settings.h"
#include "shunt/runtime/testing/connection.h"
#include "shunt/tcp/testing/tcp.h"

namespace quendalith::shunt::connection {
namespace {

using namespace testing_support;
using Bytes = std::vector<std::uint8_t>;

// The message limit given to both shards and to the server.
constexpr std::uint64_t kMaxMessage = 1 << 20;

// What the kernel reports for a buffer size asked for: doubled, within the
// system's cap.
int KernelSize(std::uint32_t asked, const char* cap_file) {
  std::ifstream in(cap_file);
  // Kept when cap_file cannot be opened, since the extraction then leaves cap as it is.
  long cap = 212992;
  in >> cap;
  // With a cap of 212992, asking for 20000 gives 40000, and asking for 262144 gives 425984.
  return static_cast<int>(2 * std::min<long>(asked, cap));
}

int SocketOption(const TcpConnection& connection, int option) {
  // Only the first socket is looked at, so callers use a connection with one socket and wait until
  // its stream exists.
  auto& c = const_cast<TcpConnection&>(connection);
  int fd = netcore::detail::GetImpl(c.streams().at(0).socket->socket())->descriptor;
  int value = 0;
  socklen_t length = sizeof(value);
  EXPECT_EQ(::getsockopt(fd, SOL_SOCKET, option, &value, &length), 0);
  return value;
}

class TcpTransportTest : public ::testing::Test {
 protected:
  TcpTransportTest() {
    // Both shards report straight to recorders, without a TcpConnector between, so the tests see
    // the raw connection events and wrap connections themselves.
    client_.SetCallbacks(client_events_);
    server_shard_.SetCallbacks(server_events_);
    // Port 0 lets the system pick a free port, which Connect reads back through local_address().
    TcpServer::ServerParameters parameters;  // no certificate: plain TCP only
    auto server = TcpServer::Create(parameters, LoopbackV4(0), {&server_shard_}, *logger_,
                                    server_metrics_, kMaxMessage);
    EXPECT_TRUE(server.ok()) << server.message();
    server_ = std::move(server).value();
  }

  // A connected client connection driven by a transport.
  TcpConnection* Connect(std::uint8_t sockets) {
    TcpShard::ClientParameters parameters;
    parameters.security = 0;
    parameters.socket_count = sockets;
    parameters.timeout_ms = 20000;
    // Not initiated yet: the test wraps it in a TcpTransport, calls Initiate and drives the shards
    // until the success is recorded.
    TcpConnection* connection =
        client_.CreateClientConnection(server_->local_address().value(), parameters);
    return connection;
  }

  bool Drive(const std::function<bool()>& done) {
    return DriveUntil({&client_, &server_shard_}, server_.get(), done);
  }

  // The order of these members matters. The logger, metrics and recorders are declared before the
  // shards that use them, and the server after the shard it was given, so each user is destroyed
  // first.
  CapturedLog log_;
  std::unique_ptr<logging::Logger> logger_ = MakeLogger(&log_);
  InternalMetrics client_metrics_, server_metrics_;
  Recorder client_events_, server_events_;
  TcpShard client_{*logger_, client_metrics_, kMaxMessage};
  TcpShard server_shard_{*logger_, server_metrics_, kMaxMessage};
  qsl::unique_ptr<TcpServer> server_;
};

TEST_F(TcpTransportTest, StartsTheConnectionAndCarriesTheCoresPayloads) {
  TcpConnection* connection = Connect(2);
  testing::CoreFixture f;
  f.core.transport() = qsl::make_unique<TcpTransport>(connection);
  Transport& transport = *f.core.transport();
  EXPECT_EQ(transport.key(), static_cast<const void*>(connection));
  EXPECT_TRUE(transport.is_reliable());
  EXPECT_EQ(transport.payload_mtu(), 2097152u);
  // One byte less than the transport's 2097152, for the connection header in front of each
  // payload.
  EXPECT_EQ(f.protocol->interface().payload_mtu(), 2097151u);
  EXPECT_FALSE(connection->initiated());
  transport.Initiate();
  ASSERT_TRUE(Drive([&] { return !client_events_.successes.empty(); }));
  EXPECT_EQ(client_events_.successes[0], transport.key());
  EXPECT_EQ(transport.description(), "TCP " + connection->sockets_string());

  f.core.SendRawMessage(Bytes{0x0a, 0x01}, 0, false);
  f.core.ReceivePayload(qsl::small_devector<std::uint8_t>{}, 0, testing::TestProtocol::kCredit);
  f.core.SendRawMessage(Bytes{0x0a, 0x02}, 1, false);
  ASSERT_TRUE(Drive([&] { return server_events_.MessageCount() == 2; }));
  std::vector<std::pair<std::uint64_t, std::string>> got;
  for (const auto& [c, list] : server_events_.received) {
    for (const auto& m : list) got.emplace_back(m.socket, m.bytes);
  }
  // Messages on different sockets may arrive in either order, so they are sorted by socket before
  // the comparison.
  std::sort(got.begin(), got.end());
  // The header byte and the two message bytes make three; the explicit length is that of the whole
  // frame.
  EXPECT_EQ(got[0], std::make_pair(std::uint64_t{0}, std::string("\x34\x0a\x01", 3)));
  EXPECT_EQ(got[1], std::make_pair(std::uint64_t{1}, std::string("\x34\x0a\x02", 3)));

  EXPECT_FALSE(connection->killed());
  f.core.transport().reset();  // the core lets go: the shard kills the connection
  EXPECT_TRUE(connection->killed());
}

TEST_F(TcpTransportTest, SocketBuffersFollowTheNegotiatedWindows) {
  ProtocolSettings none;
  ProtocolSettings windows;
  windows.flow_control.emplace();
  // The two windows differ so that a swap of send and receive sizes would show.
  windows.flow_control->client_receive_window_size_bytes = 20000;
  windows.flow_control->server_receive_window_size_bytes = 40000;
  struct Case {
    const char* name;
    const ProtocolSettings& settings;
    bool is_server;
    std::uint32_t send, receive;
  };
  const Case cases[] = {
      {"no flow control, client", none, false, 262144, 262144},
      {"no flow control, server", none, true, 262144, 262144},
      {"client sends into the server's window", windows, false, 40000, 20000},
      {"server sends into the client's window", windows, true, 20000, 40000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TcpConnection* connection = Connect(1);
    TcpTransport transport(connection);
    transport.Initiate();
    // The recorder keeps successes from earlier cases, so the newest one must be this connection.
    ASSERT_TRUE(Drive([&] { return connection->stream_count() == 1 &&
                                   client_events_.successes.size() > 0 &&
                                   client_events_.successes.back() == connection; }));
    // The connection is a client's in every case; is_server only chooses which window goes to
    // which buffer.
    transport.ApplyProtocolSettings(c.is_server, c.settings);
    EXPECT_EQ(SocketOption(*connection, SO_SNDBUF),
              KernelSize(c.send, "/proc/sys/net/core/wmem_max"));
    EXPECT_EQ(SocketOption(*connection, SO_RCVBUF),
              KernelSize(c.receive, "/proc/sys/net/core/rmem_max"));
  }
}

TEST_F(TcpTransportTest, CancelAsksForShutdownAndOnlyDestructionKills) {
  TcpConnection* connection = Connect(1);
  {
    TcpTransport transport(connection);
    // Nothing is initiated or driven here: the test checks only the flags that the calls set on
    // the connection.
    transport.Cancel();
    EXPECT_TRUE(connection->shutdown_requested());
    EXPECT_FALSE(connection->killed());
  }
  EXPECT_TRUE(connection->killed());
}

TEST_F(TcpTransportTest, HeldRunsLeaveWholeBeforeALaterShutdownAndNothingAfterTheEnd) {
  TcpConnection* connection = Connect(2);
  testing::CoreFixture f(/*window=*/1000);
  f.core.transport() = qsl::make_unique<TcpTransport>(connection);
  f.core.transport()->Initiate();
  ASSERT_TRUE(Drive([&] { return !client_events_.successes.empty(); }));
  // More than one held hand-on's worth: the run leaves in parts, each after
  // the core's mutex is let go, all of it before the shutdown.
  std::vector<Bytes> run;
  // 40 messages of 8192 bytes are 327680 bytes, and a held batch reaches kMaxBatchBytes (131072)
  // at its 16th frame. Each message is filled with its own index, so a lost, repeated or reordered
  // one shows.
  for (int i = 0; i < 40; ++i) run.push_back(Bytes(8192, static_cast<std::uint8_t>(i)));
  std::vector<RawSend> raw;
  for (std::size_t i = 0; i < run.size(); ++i) raw.push_back(RawSend{run[i], i % 2});
  f.core.SendRawMessages(raw, true);
  // Once the core has ended, a run is dropped, as a single send is.
  f.core.OnDisconnect(MakeError(ErrorCode::TRANSPORT, "ended"));
  // One late message for each socket, with a fill byte that no message of the run has (those go
  // from 0 to 39).
  const Bytes late(100, 0xee);
  const RawSend late_raw[] = {{late, 0}, {late, 1}};
  f.core.SendRawMessages(late_raw, true);
  f.core.transport()->Cancel();
  // Waiting for the disconnect rather than a message count lets the comparison below also catch a
  // late message that got through.
  ASSERT_TRUE(Drive([&] { return !server_events_.disconnects.empty(); }));

  std::map<std::uint64_t, std::vector<Bytes>> got;
  for (const auto& [c, list] : server_events_.received) {
    // Drops the one-byte connection header, leaving the message as it was sent.
    for (const auto& m : list) got[m.socket].emplace_back(m.bytes.begin() + 1, m.bytes.end());
  }
  // Order is checked within a socket only. Socket 0 expects messages 0, 2, up to 38 and socket 1
  // the odd ones, 20 each.
  for (std::uint64_t socket : {0, 1}) {
    std::vector<Bytes> expected;
    for (std::size_t i = socket; i < run.size(); i += 2) expected.push_back(run[i]);
    EXPECT_EQ(got[socket], expected) << "socket " << socket;
  }
  // Together with the full lists above, this shows that the shutdown did not overtake the held
  // frames.
  EXPECT_EQ(server_events_.events.back(), "disconnect");
}

TEST(TcpTransportLimits, FrameLimitFollowsTheNegotiatedMessageSize) {
  // One message of the limit, compressed at zstd's worst case, fits.
  EXPECT_GE(TcpTransport::FrameLimitFor(1000), 1000u + 64 + 1);
  // The limit for 1000 is 5169, between the bounds 1065 and 6065; the upper bound leaves room for
  // the fixed 4096 bytes.
  EXPECT_LT(TcpTransport::FrameLimitFor(1000), 1000u + 64 + 1 + 5000);
  // For 1048576 the limit is 1 + 1048640 + 8192 + 4096 = 1060929, between 1056768 and 1064960.
  EXPECT_GE(TcpTransport::FrameLimitFor(1 << 20), (1u << 20) + ((1u << 20) / 128));
  EXPECT_LT(TcpTransport::FrameLimitFor(1 << 20), (1u << 20) + (1u << 20) / 64);
  // The largest 32-bit size is cut to kMaxFrameLength first, and the sum, then above it, is cut to
  // it again.
  EXPECT_EQ(TcpTransport::FrameLimitFor(4294967295u), kMaxFrameLength);
}

}  // namespace
}  // namespace quendalith::shunt::connection
