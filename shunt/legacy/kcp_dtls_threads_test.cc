// The legacy KCP transport with DTLS: our client's handshake against the
// openssl command line's DTLS 1.2 server on a bare UDP socket, and a DTLS
// pair of our own transports over loopback.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "foundations/testing/openssl.h"
#include "shunt/datagram/testing/child_process.h"
#include "shunt/datagram/testing/dtls.h"
#include "shunt/legacy/kcp.h"
#include "shunt/legacy/testing/kcp.h"

namespace quendalith::shunt::testing {
namespace {

using quendalith::testing_support::PemFixtures;
using transport::Kcp;
using transport::ShutdownType;

// Created on first use and never deleted, so the PEM texts and file paths stay valid for every
// test and no destructor runs at exit.
PemFixtures& Pem() {
  static PemFixtures* pem = new PemFixtures();
  return *pem;
}

// Both servers below present certificate "a", so trusting that same certificate lets the client's
// verification succeed. The multiplex level of 2 gives two data streams, which the modulo in the
// pair test relies on.
transport::KcpParameters DtlsParameters() {
  auto parameters = InsecureKcpParameters(2);
  parameters.insecure = 0;
  parameters.trusted_certificate = qsl::string(Pem().Pem("a", "crt"));
  return parameters;
}

TEST(KcpDtls, ConnectsToOpensslServerAndSurvivesItsNonKcpInput) {
  const std::uint16_t port = datagram::testing::FreeUdpPort();
  datagram::testing::ChildProcess server(std::vector<std::string>{
      "openssl", "s_server", "-dtls1_2", "-listen", "-mtu", "1200", "-accept",
      "127.0.0.1:" + std::to_string(port), "-cert", Pem().Path("a", "crt"), "-key",
      Pem().Path("a", "key"), "-naccept", "1"});
  // FreeUdpPort only picks a number; nothing listens there until the child has bound it.
  // Connecting before ACCEPT appears could send the first handshake datagrams to a closed port.
  ASSERT_TRUE(server.WaitForOutput(
      "ACCEPT", [] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); }));
  Kcp kcp(DtlsParameters(), {}, QuietLogger(), TestMetrics());
  auto connected = kcp.Connect(Loopback4(port), 15000);
  ASSERT_TRUE(connected.ok()) << connected.error().message;
  ASSERT_NE(kcp.connection(), nullptr);
  // The server prints what it decrypts: our KCP traffic reached it.
  EXPECT_TRUE(server.WaitForOutput("CIPHER", [] {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  })) << server.Output();
  // A text line is no KCP datagram: dropped and counted, connection alive.
  server.Write("hello from openssl\n");
  // The line crosses a process and a socket, so the counter is polled up to a deadline. Its first
  // four bytes, "hell", read as a little endian stream index give 1819043176, far above the two
  // data streams.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (kcp.connection()->invalid_datagrams() == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(kcp.connection()->invalid_datagrams(), 1u);
  // The openssl server speaks no KCP and acknowledges nothing, so an ok here shows that the
  // connection still takes messages, not that one was delivered.
  const Bytes bytes = ToBytes("still open");
  EXPECT_TRUE(kcp.Send(bytes.data(), bytes.size(), 0).ok());
}

TEST(KcpDtls, PairOfTransportsExchangesAndClosesCleanly) {
  auto server_parameters = DtlsParameters();
  server_parameters.server_certificate = qsl::string(Pem().Pem("a", "crt"));
  server_parameters.server_private_key = qsl::string(Pem().Pem("a", "key"));
  Kcp server(server_parameters, {}, QuietLogger(), TestMetrics());
  Kcp client(DtlsParameters(), {}, QuietLogger(), TestMetrics());
  ASSERT_TRUE(server.Listen(Loopback4(0)).ok());
  // Connect blocks until the handshake is done, and that needs the server to answer, so Accept has
  // to run on another thread. Listen comes first because port 0 leaves the choice to the system
  // and local_address is read afterwards.
  auto accepted = std::async(std::launch::async, [&] { return server.Accept(20000); });
  auto connected = client.Connect(*server.local_address(), 20000);
  ASSERT_TRUE(connected.ok()) << connected.error().message;
  ASSERT_TRUE(accepted.get().ok());
  for (int i = 0; i < 20; ++i) {
    // Sizes run from 0 to 19 * 700 = 13300 bytes, so the empty message is covered too. Receiving
    // each message before sending the next fixes the order across both streams; application stream
    // 7 travels on KCP stream 2 and comes back as 1.
    const Bytes bytes(static_cast<std::size_t>(i) * 700, static_cast<std::uint8_t>(i));
    ASSERT_TRUE(client.Send(bytes.data(), bytes.size(), static_cast<std::uint64_t>(i)).ok());
    auto message = server.Recv();
    ASSERT_TRUE(message.ok());
    EXPECT_EQ(message->stream, static_cast<std::uint64_t>(i % 2));
    EXPECT_EQ(ToBytes(message->payload), bytes);
  }
  // The wake-ups a Send gives its connection thread never reach DTLS.
  EXPECT_EQ(client.connection()->invalid_datagrams(), 0u);
  EXPECT_EQ(server.connection()->invalid_datagrams(), 0u);
  const Bytes reply = ToBytes("reply");
  ASSERT_TRUE(server.Send(reply.data(), reply.size(), 1).ok());
  auto answered = client.Recv();
  ASSERT_TRUE(answered.ok());
  EXPECT_EQ(ToBytes(answered->payload), reply);
  // Shutdown can wait for the peer's side of the close, so it gets its own thread. Joining it
  // before the server has shut down as well could block for good.
  std::thread closer([&] { client.Shutdown(ShutdownType::kBoth); });
  auto end = server.Recv();
  ASSERT_FALSE(end.ok());
  EXPECT_EQ(end.error().code, ErrorCode::REMOTE_SHUTDOWN);
  server.Shutdown(ShutdownType::kBoth);
  closer.join();
}

}  // namespace
}  // namespace quendalith::shunt::testing
