/*
 * Runs the TCP transport against real loopback sockets: its state before connect, a byte exchange,
 * failed connects, reconnection and the socket's buffer setting. Listener supplies the server end,
 * and the tests drive the transport only through its callbacks, except the last, which calls
 * ConnectNonBlockingSocket directly to reach the descriptor. Time limits of 5000 ms bound the
 * waits and are not expected to run out.
 */
#include "ngrpc/tcp.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>

#include "foundations/address.h"
#include "foundations/tcp_socket.h"
#include "ngrpc/tcp_utils.h"

namespace quendalith::ngrpc {
namespace {

namespace netcore = shunt::netcore;

std::string Str(const qsl::string& s) { return std::string(s.c_str(), s.size()); }

// Listens on a loopback port chosen by the kernel: binding to port 0 asks for a free one, and the
// real number is read back afterwards. Tests can thus run side by side without agreeing on ports.
struct Listener {
  netcore::TcpSocket socket = netcore::TcpSocket::Create(netcore::Address::Family::IPV4).value();
  std::uint16_t port = 0;
  Listener() {
    EXPECT_TRUE(socket.Bind(netcore::detail::LoopbackAddress(netcore::Address::Family::IPV4, 0)));
    EXPECT_TRUE(socket.Listen(4));
    port = socket.local_address()->port();
  }
};

// Close has nothing to shut down and succeeds, while send and recv must fail with OTHER rather
// than WOULD_BLOCK, which would invite the caller to wait and retry.
TEST(TcpTransport, BeforeConnect) {
  auto t = CreateTcpTransport(1000);
  EXPECT_EQ(Str(t.scheme()), "http");
  EXPECT_TRUE(t.close());
  std::uint8_t byte = 0;
  EXPECT_EQ(t.send(&byte, 1).error().code, ErrorCode::OTHER);
  EXPECT_EQ(t.recv(&byte, 1).error().code, ErrorCode::OTHER);
}

TEST(TcpTransport, ExchangesBytesWithoutWaiting) {
  Listener listener;
  auto t = CreateTcpTransport(5000);
  // Succeeds before Accept is called, because the kernel completes the handshake for connections
  // queued on a listening socket.
  ASSERT_TRUE(t.connect("127.0.0.1", listener.port, {}));
  auto server = listener.socket.Accept(5000);
  ASSERT_TRUE(server);
  std::uint8_t buffer[16];
  EXPECT_EQ(*t.send(buffer, 0), 0u);
  EXPECT_EQ(*t.recv(buffer, 0), 0u);
  // The server has written nothing yet, so an empty but open connection must give WOULD_BLOCK, not
  // PEER_CLOSED.
  EXPECT_EQ(t.recv(buffer, sizeof buffer).error().code, ErrorCode::WOULD_BLOCK);

  const std::uint8_t hello[] = {'h', 'i'};
  EXPECT_EQ(*t.send(hello, 2), 2u);
  ASSERT_TRUE(netcore::BlockingWriteAll(*server, std::span<const std::uint8_t>(hello, 2)));
  // Bytes written by the server may not have arrived yet even on loopback; the wait lets the
  // single recv below find them.
  t.wait(false, 5000);
  auto read = t.recv(buffer, sizeof buffer);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, 2u);

  server->Shutdown(netcore::TcpSocket::ShutdownType::BOTH).ok();
  // The end of the stream also makes the socket readable, so this wait ends without using up its
  // time.
  t.wait(false, 5000);
  auto closed = t.recv(buffer, sizeof buffer);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().code, ErrorCode::PEER_CLOSED);
  EXPECT_EQ(Str(closed.message()), "connection closed");
  // Shutting down a connection the peer already ended may fail; it says so.
  if (auto shut = t.close(); !shut) {
    EXPECT_EQ(Str(shut.message()).rfind("socket shutdown failed: ", 0), 0u);
  }
}

TEST(TcpTransport, ConnectFailures) {
  std::uint16_t closed_port;
  {
    // The listener is destroyed at the end of this block, which leaves a port number that was just
    // valid but has nobody listening.
    Listener gone;
    closed_port = gone.port;
  }
  struct Case {
    const char* host;
    std::uint16_t port;
    ErrorCode code;
    std::string prefix;
  };
  // A refused connection is an unreachable host (it used to read as a
  // closed peer, "hang up during connection", and became INTERNAL).
  const Case cases[] = {
      {"127.0.0.1", closed_port, ErrorCode::UNREACHABLE,
       "failed to connect TCP socket to 127.0.0.1:" + std::to_string(closed_port) +
           ": connection refused (Connection refused)"},
      {"::1", 443, ErrorCode::UNREACHABLE, "failed to resolve address ::1:443: "},
  };
  // The first case resolves and is then refused. The second fails earlier, since "::1" is an IPv6
  // address and the transport resolves for IPv4 only.
  for (const Case& c : cases) {
    auto t = CreateTcpTransport(5000);
    auto connected = t.connect(c.host, c.port, {});
    ASSERT_FALSE(connected) << c.host;
    EXPECT_EQ(connected.error().code, c.code) << Str(connected.message());
    // Only the start is compared, as the resolver's own text follows the prefix in the second
    // case.
    EXPECT_EQ(Str(connected.message()).rfind(c.prefix, 0), 0u) << Str(connected.message());
  }
}

TEST(TcpTransport, SecondConnectReplacesTheFirstSocket) {
  Listener listener;
  auto t = CreateTcpTransport(5000);
  ASSERT_TRUE(t.connect("127.0.0.1", listener.port, {}));
  auto first = listener.socket.Accept(5000);
  ASSERT_TRUE(first);
  // The same transport connects again without a close, so dropping the first socket is left to
  // connect itself.
  ASSERT_TRUE(t.connect("127.0.0.1", listener.port, {}));
  auto second = listener.socket.Accept(5000);
  ASSERT_TRUE(second);
  std::uint8_t byte;
  auto read = first->Read(std::span<std::uint8_t>(&byte, 1));  // the first was closed
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().code, netcore::ErrorCode::CONNECTION_CLOSED);
}

// Asks the kernel for the receive buffer size in force on the descriptor, not for a value
// remembered by the socket class.
int ReceiveBufferBytes(const netcore::TcpSocket& socket) {
  int bytes = 0;
  socklen_t length = sizeof bytes;
  EXPECT_EQ(::getsockopt(netcore::detail::GetImpl(socket)->descriptor, SOL_SOCKET, SO_RCVBUF,
                         &bytes, &length),
            0);
  return bytes;
}

// A receive buffer set by hand stops the kernel from growing it, and TCP's
// window with it: long replies then crawled over long paths.
TEST(TcpTransport, ReceiveBufferIsLeftToTheKernel) {
  Listener listener;
  auto ours = ConnectNonBlockingSocket("127.0.0.1", listener.port, Timeout(5000));
  ASSERT_TRUE(ours) << Str(ours.message());
  // The control: a socket connected to the same listener without the transport's tuning. Comparing
  // the two avoids a fixed number, since the kernel's default differs between machines.
  auto plain = netcore::TcpSocket::Create(netcore::Address::Family::IPV4).value();
  ASSERT_TRUE(plain.Connect(netcore::detail::LoopbackAddress(netcore::Address::Family::IPV4,
                                                             listener.port),
                            5000));
  EXPECT_EQ(ReceiveBufferBytes(*ours), ReceiveBufferBytes(plain));
}

}  // namespace
}  // namespace quendalith::ngrpc
