#include "shunt/runtime/tcp_transport.h"

#include <gtest/gtest.h>

#include <vector>

#include "foundations/socket_test_support.h"
#include "shunt/negotiation/protocol_settings.h"
#include "shunt/runtime/connection_test_support.h"

namespace quendalith::shunt::connection {
namespace {

using netcore::Address;
using netcore::TcpSocket;
using netcore::testing_support::Listener;
using netcore::testing_support::Loopback;
using Bytes = std::vector<std::uint8_t>;

// A logical TCP connection of one loopback socket, standing in for the TCP
// layer: frames each payload as a LEB128 length and the bytes.
class LoopbackTcpLink final : public TcpLink {
 public:
  explicit LoopbackTcpLink(Address::Family family) : listener_(Listener(family)) {
    client_ = TcpSocket::Create(family).value();
    EXPECT_TRUE(client_->Connect(listener_.local_address().value(), 5000).ok());
    server_ = listener_.Accept(5000).value();
  }

  void InitiateConnection() override { ++initiated; }
  void RequestShutdown() override { ++shutdowns; }
  void KillConnection() override { ++*kills; }
  void SetBufferSizes(std::uint32_t send_bytes, std::uint32_t receive_bytes) override {
    buffer_sizes = {send_bytes, receive_bytes};
    (void)client_->SetSendBufferSize(send_bytes);  // failures ignored, as the layer does
    (void)client_->SetRecvBufferSize(receive_bytes);
  }
  void Write(std::uint64_t stream, qsl::small_devector<std::uint8_t> payload) override {
    last_stream = stream;
    std::uint8_t length[10];
    std::size_t n = 0;
    for (std::uint64_t v = payload.size();; v >>= 7) {
      length[n++] = static_cast<std::uint8_t>((v & 0x7f) | (v >= 0x80 ? 0x80 : 0));
      if (v < 0x80) break;
    }
    EXPECT_TRUE(netcore::BlockingWriteAll(*client_, {length, n}).ok());
    EXPECT_TRUE(netcore::BlockingWriteAll(*client_, payload.span()).ok());
  }
  qsl::string sockets_string() const override {
    return client_->local_address()->string() + " -> " + client_->remote_address()->string();
  }

  // Reads one frame on the far end.
  Bytes ReadFrame() {
    std::uint64_t length = 0;
    for (unsigned shift = 0;; shift += 7) {
      std::uint8_t b;
      EXPECT_EQ(server_->Read({&b, 1}).value(), 1u);
      length |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) break;
    }
    Bytes out(length);
    for (std::size_t got = 0; got < length;) got += server_->Read({out.data() + got, length - got}).value();
    return out;
  }

  int initiated = 0, shutdowns = 0;
  std::shared_ptr<int> kills = std::make_shared<int>(0);
  std::pair<std::uint32_t, std::uint32_t> buffer_sizes{0, 0};
  std::uint64_t last_stream = 0;

 private:
  TcpSocket listener_;
  std::optional<TcpSocket> client_, server_;
};

TEST(TcpTransport, SocketBuffersFollowTheNegotiatedWindows) {
  ProtocolSettings none;
  ProtocolSettings windows;
  windows.flow_control.emplace();
  windows.flow_control->client_receive_window_size_bytes = 1 << 20;
  windows.flow_control->server_receive_window_size_bytes = 4 << 20;
  struct Case {
    const char* name;
    const ProtocolSettings& settings;
    bool is_server;
    std::uint32_t send, receive;
  };
  const Case cases[] = {
      {"no flow control, client", none, false, 262144, 262144},
      {"no flow control, server", none, true, 262144, 262144},
      {"client: sends into the server's window", windows, false, 4 << 20, 1 << 20},
      {"server: sends into the client's window", windows, true, 1 << 20, 4 << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackTcpLink link(Address::Family::IPV4);
    {
      TcpTransport transport(&link);
      transport.ApplyProtocolSettings(c.is_server, c.settings);
    }
    EXPECT_EQ(link.buffer_sizes, std::make_pair(c.send, c.receive));
  }
}

TEST(TcpTransport, ForwardsToItsConnectionAndKillsItWhenDestroyed) {
  LoopbackTcpLink link(Address::Family::IPV6);
  auto kills = link.kills;
  {
    TcpTransport transport(&link);
    EXPECT_EQ(transport.key(), static_cast<const void*>(&link));
    EXPECT_EQ(transport.description(), "TCP " + link.sockets_string());
    EXPECT_EQ(transport.payload_mtu(), 2097152u);
    EXPECT_TRUE(transport.is_reliable());
    transport.Initiate();
    transport.Cancel();
    EXPECT_EQ(link.initiated, 1);
    EXPECT_EQ(link.shutdowns, 1);
    EXPECT_EQ(*kills, 0);
  }
  EXPECT_EQ(*kills, 1);
}

TEST(TcpTransport, CarriesTheCoresPayloadsOverLoopbackTcp) {
  LoopbackTcpLink link(Address::Family::IPV4);
  testing::CoreFixture f;
  f.core.transport() = qsl::make_unique<TcpTransport>(&link);
  EXPECT_EQ(f.protocol->interface().payload_mtu(), 2097151u);
  f.core.SendRawMessage(Bytes{0x0a, 0x01}, 17, false);
  EXPECT_EQ(link.ReadFrame(), (Bytes{0x34, 0x0a, 0x01}));
  EXPECT_EQ(link.last_stream, 17u);
  Bytes big(300, 0x42);
  f.core.ReceivePayload(qsl::small_devector<std::uint8_t>{}, 0, testing::TestProtocol::kCredit);
  f.core.SendRawMessage(big, 1, false);
  Bytes expected = {0x34};
  expected.insert(expected.end(), big.begin(), big.end());
  EXPECT_EQ(link.ReadFrame(), expected);
  f.core.transport().reset();  // the core lets go: the connection is killed
  EXPECT_EQ(*link.kills, 1);
}

}  // namespace
}  // namespace quendalith::shunt::connection
