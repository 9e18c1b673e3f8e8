/*
 * Checks the log texts against exact strings and the metrics against the keys and values that an
 * InternalMetrics instance reports. The address tests run on real loopback connections, which a
 * fixture opens through a listener on a port picked by the system. Because those ports differ from
 * run to run, the expected texts are put together from what the sockets report. The metrics test
 * enables one owner group after the other and counts the keys after each step.
 */
#include "shunt/tcp/tcp_log_format.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include "foundations/address.h"
#include "shunt/tcp/tcp_metrics.h"

namespace quendalith::shunt::connection {
namespace {

using netcore::Address;
using netcore::TcpSocket;

// Gives both sides of a comparison the same type, as the expected texts are joined with
// std::string.
std::string Str(const qsl::string& text) { return std::string(text); }

TEST(TcpLogFormat, ClientIdIsSixteenLowerCaseDigits) {
  EXPECT_EQ(ClientIdToString(0), "0000000000000000");
  EXPECT_EQ(ClientIdToString(~0ULL), "ffffffffffffffff");
  EXPECT_EQ(ClientIdToString(255), "00000000000000ff");
  EXPECT_EQ(ClientIdToString(0x0123456789ABCDEFULL), "0123456789abcdef");
}

TEST(TcpLogFormat, OptionsText) {
  struct Case {
    SecurityLayer security;
    std::uint8_t count;
    const char* text;
  };
  // Covers both sides of the multiplex limit, the largest count, and a security value other than 0
  // and 1, which must read as insecure.
  const Case cases[] = {{0, 1, "singleplex insecure"},
                        {1, 0, "singleplex TLS"},
                        {1, 255, "255-multiplexed TLS"},
                        {0, 2, "2-multiplexed insecure"},
                        {7, 3, "3-multiplexed insecure"}};
  for (const Case& c : cases) EXPECT_EQ(TcpOptionsToString(c.security, c.count), c.text);
}

TEST(TcpLogFormat, ErrorTextAndFormatLog) {
  // A code that prints as UNKNOWN with an empty message still keeps the colon and the space.
  EXPECT_EQ(ErrorToString(MakeError(static_cast<ErrorCode>(9), "")), "UNKNOWN: ");
  EXPECT_EQ(ErrorToString(MakeError(ErrorCode::TIMEOUT, "late")), "TIMEOUT: late");
  EXPECT_EQ(Str(FormatLog("TCP socket poll failed")), "TCP socket poll failed");
  EXPECT_EQ(Str(FormatLog("TCP socket poll failed", MakeError(ErrorCode::TRANSPORT, "x"))),
            "TCP socket poll failed: TRANSPORT: x");
}

// Holds both ends of the connections, so that addresses stay readable until a test breaks one on
// purpose. Members are destroyed in reverse order, so metrics_ outlives the buffered sockets built
// on it.
class SocketList : public ::testing::Test {
 protected:
  // A listener and `count` sockets connected to it from 127.0.0.1.
  void Connect(std::size_t count) {
    auto listener = TcpSocket::Create(Address::Family::IPV4).value();
    // Port 0 lets the system choose a free port, which is why the address is read back from the
    // listener before connecting.
    ASSERT_TRUE(listener.Bind(netcore::detail::LoopbackAddress(Address::Family::IPV4, 0)).ok());
    ASSERT_TRUE(listener.Listen(16).ok());
    const Address address = listener.local_address().value();
    for (std::size_t i = 0; i < count; ++i) {
      auto socket = TcpSocket::Create(Address::Family::IPV4).value();
      ASSERT_TRUE(socket.Connect(address, 2000).ok());
      owned_.push_back(std::make_unique<BufferedSocket>(std::move(socket), metrics_));
      // Accepting right after each connect pairs the ends by index: accepted_[i] is the peer of
      // owned_[i]. The test relies on this when it drops peer 1.
      accepted_.push_back(listener.Accept(2000).value());
    }
    listener_.emplace(std::move(listener));
    server_port_ = address.port();
  }
  std::vector<const BufferedSocket*> Plain() const {
    std::vector<const BufferedSocket*> out;
    for (const auto& s : owned_) out.push_back(s.get());
    return out;
  }

  InternalMetrics metrics_;
  std::optional<TcpSocket> listener_;
  std::vector<std::unique_ptr<BufferedSocket>> owned_;
  std::vector<TcpSocket> accepted_;
  std::uint16_t server_port_ = 0;
};

TEST_F(SocketList, FormsOfTheAddressList) {
  EXPECT_EQ(Str(SocketListToAddressString(std::span<const BufferedSocket* const>(), true)), "<none>");
  Connect(3);
  const auto plain = Plain();
  const std::string port = std::to_string(server_port_);
  EXPECT_EQ(Str(SocketListToAddressString(std::span(plain.data(), 1), true)), "127.0.0.1:" + port);
  // The sockets share one peer, the listener's address, so the same port appears three times.
  EXPECT_EQ(Str(SocketListToAddressString(plain, true)),
            "127.0.0.1:{" + port + "," + port + "," + port + "}");
  // The local ports are chosen by the system, so the expected text is built from the sockets in
  // list order.
  std::string local = "127.0.0.1:{";
  for (std::size_t i = 0; i < plain.size(); ++i) {
    if (i > 0) local += ",";
    local += std::to_string(plain[i]->socket().local_address()->port());
  }
  EXPECT_EQ(Str(SocketListToAddressString(plain, false)), local + "}");
  // The second socket's peer can no longer be read: the braces form.
  (void)owned_[1]->socket().Shutdown(TcpSocket::ShutdownType::BOTH);
  // Replaces the server end of the second connection; the other two stay connected.
  accepted_[1] = TcpSocket::Create(Address::Family::IPV4).value();
  // The state change may take a moment to show, so this polls up to 100 times with 1 ms between
  // tries.
  for (int i = 0; i < 100 && owned_[1]->socket().remote_address().ok(); ++i) {
    ::usleep(1000);
  }
  // Whether the peer address becomes unreadable depends on the system, so the remaining checks are
  // skipped where it does not.
  if (owned_[1]->socket().remote_address().ok()) GTEST_SKIP() << "peer address still readable";
  EXPECT_EQ(Str(SocketListToAddressString(plain, true)), "{127.0.0.1:" + port + ",<unknown>,127.0.0.1:" +
                                                        port + "}");
  // Without a readable peer the message stands alone, with no prefix.
  EXPECT_EQ(Str(FormatLog(owned_[1]->socket(), "new incoming TCP stream")), "new incoming TCP stream");
  EXPECT_EQ(Str(FormatLog(owned_[0]->socket(), "new incoming TCP stream")),
            "127.0.0.1:" + port + ": new incoming TCP stream");
}

TEST(TcpMetrics, ElevenMetricsEnabledByTheirOwners) {
  InternalMetrics metrics;
  // Collects the keys starting with "tcp_", so other metrics in the instance do not change the
  // counts.
  auto names = [&] {
    std::set<std::string> out;
    for (const auto& sample : metrics.GetMetricSamples(1000).gauges) {
      const std::string key(sample.key);
      if (key.rfind("tcp_", 0) == 0) out.insert(key);
    }
    return out;
  };
  EXPECT_TRUE(names().empty());
  EnableTcpShardMetrics(metrics);
  // Seven counters with two keys each, plus tcp_active_connections: 7 * 2 + 1 = 15.
  EXPECT_EQ(names().size(), 15u);
  EnableBufferedSocketMetrics(metrics);
  const std::set<std::string> all = names();
  for (const char* name :
       {"tcp_egress_messages", "tcp_establishment_initiations", "tcp_establishment_failures",
        "tcp_establishment_successes", "tcp_ingress_messages", "tcp_disconnections",
        "tcp_stream_rejections", "tcp_ingress_bytes", "tcp_egress_bytes"}) {
    EXPECT_TRUE(all.count(name)) << name;
    EXPECT_TRUE(all.count(std::string(name) + "_rate")) << name;
  }
  EXPECT_TRUE(all.count("tcp_active_connections"));
  EXPECT_TRUE(all.count("tcp_open_streams"));
  EXPECT_FALSE(all.count("tcp_active_connections_rate"));
  // The buffered-socket group adds two counters with two keys each and one plain gauge: 15 + 2 * 2
  // + 1 = 20.
  EXPECT_EQ(all.size(), 20u);

  auto value = [&](const std::string& key) {
    for (const auto& sample : metrics.GetMetricSamples(1000).gauges) {
      if (key == sample.key) return sample.value;
    }
    // No gauge checked below expects a negative value, so -1 marks a missing key.
    return -1.0;
  };
  CountTcpEvent(metrics, TcpCounter::kIngressMessages, 3);
  EXPECT_EQ(value("tcp_ingress_messages"), 3.0);
  AddActiveConnections(metrics, 2);
  // A negative delta takes the subtracting branch: 2 - 1 leaves 1.
  AddActiveConnections(metrics, -1);
  EXPECT_EQ(value("tcp_active_connections"), 1.0);
  detail::IncrementOpenStreams(metrics);
  detail::IncrementOpenStreams(metrics);
  detail::DecrementOpenStreams(metrics);
  EXPECT_EQ(value("tcp_open_streams"), 1.0);
}

}  // namespace
}  // namespace quendalith::shunt::connection
