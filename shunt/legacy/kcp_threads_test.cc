// The legacy KCP transport over loopback UDP: listen, accept and connect,
// messages both ways, shutdown, state errors and the waits' time-outs.
#include "shunt/legacy/kcp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "foundations/udp_socket.h"
#include "shunt/legacy/testing/kcp.h"

namespace quendalith::shunt::testing {
namespace {

using transport::Kcp;
using transport::ShutdownType;

struct KcpTransportPair {
  std::unique_ptr<Kcp> server;
  std::unique_ptr<Kcp> client;
};

KcpTransportPair MakeKcpTransportPair(const transport::KcpParameters& parameters) {
  KcpTransportPair pair;
  pair.server = std::make_unique<Kcp>(parameters, ThreadAffinityParameters{}, QuietLogger(),
                                      TestMetrics());
  pair.client = std::make_unique<Kcp>(parameters, ThreadAffinityParameters{}, QuietLogger(),
                                      TestMetrics());
  EXPECT_TRUE(pair.server->Listen(Loopback4(0)).ok());
  const auto address = pair.server->local_address();
  EXPECT_TRUE(address.has_value());
  auto accepted = std::async(std::launch::async, [&] { return pair.server->Accept(20000); });
  auto connected = pair.client->Connect(*address, 20000);
  EXPECT_TRUE(connected.ok()) << connected.error().message;
  auto accept_result = accepted.get();
  EXPECT_TRUE(accept_result.ok()) << accept_result.error().message;
  return pair;
}

TEST(KcpTransport, InsecureLoopbackExchangeAndCleanDisconnect) {
  auto parameters = InsecureKcpParameters(4);
  auto pair = MakeKcpTransportPair(parameters);
  EXPECT_EQ(pair.client->StreamCount(), 4u);
  for (std::uint64_t stream : {0ull, 1ull, 6ull, 123456789ull}) {
    const Bytes bytes = ToBytes("op on stream");
    ASSERT_TRUE(pair.client->Send(bytes.data(), bytes.size(), stream).ok());
    auto message = pair.server->Recv();
    ASSERT_TRUE(message.ok());
    EXPECT_EQ(message->stream, stream % 4);
    EXPECT_EQ(ToBytes(message->payload), bytes);
    ASSERT_TRUE(pair.server->Send(bytes.data(), bytes.size(), message->stream).ok());
    auto echo = pair.client->Recv();
    ASSERT_TRUE(echo.ok());
    EXPECT_EQ(echo->stream, stream % 4);
  }
  // Each Send woke its own connection thread with a datagram its
  // socket sent itself: none of them reached the session as input.
  EXPECT_EQ(pair.client->connection()->invalid_datagrams(), 0u);
  EXPECT_EQ(pair.server->connection()->invalid_datagrams(), 0u);
  std::thread closer([&] { pair.client->Shutdown(ShutdownType::kBoth); });
  auto end = pair.server->Recv();
  ASSERT_FALSE(end.ok());
  EXPECT_EQ(end.error().code, ErrorCode::REMOTE_SHUTDOWN);
  pair.server->Shutdown(ShutdownType::kBoth);
  closer.join();
  const Bytes bytes = ToBytes("x");
  auto after = pair.client->Send(bytes.data(), bytes.size(), 0);
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().message, "transport was shut down locally");
  auto again = pair.client->Connect(Loopback4(1), 10);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message, "transport already in use");
}

TEST(KcpTransport, CallsOutOfOrderAreRefused) {
  Kcp kcp(InsecureKcpParameters(2), {}, QuietLogger(), TestMetrics());
  EXPECT_EQ(kcp.StreamCount(), 2u);
  const Bytes bytes = ToBytes("x");
  auto sent = kcp.Send(bytes.data(), bytes.size(), 0);
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().message, "transport not connected");
  auto accepted = kcp.Accept(0);
  ASSERT_FALSE(accepted.ok());
  EXPECT_EQ(accepted.error().message, "transport not listening");
  kcp.Shutdown(ShutdownType::kSend);  // nothing to do before connecting
  kcp.Shutdown(ShutdownType::kReceive);
  ASSERT_TRUE(kcp.Listen(Loopback4(0)).ok());
  auto connect = kcp.Connect(Loopback4(1), 10);
  ASSERT_FALSE(connect.ok());
  EXPECT_EQ(connect.error().message, "transport already listening");
}

// Regression: the accept wait was uncapped and held the transport's mutex,
// so a Shutdown had to wait for the whole accept time-out.
TEST(KcpTransport, ShutdownEndsAPendingAccept) {
  Kcp kcp(InsecureKcpParameters(1), {}, QuietLogger(), TestMetrics());
  ASSERT_TRUE(kcp.Listen(Loopback4(0)).ok());
  auto timed_out = kcp.Accept(10);
  ASSERT_FALSE(timed_out.ok());
  EXPECT_EQ(timed_out.error().code, ErrorCode::TIMEOUT);
  EXPECT_EQ(timed_out.error().message, "accept timed out");
  auto pending = std::async(std::launch::async, [&] { return kcp.Accept(~0ull); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  kcp.Shutdown(ShutdownType::kBoth);
  auto result = pending.get();  // hangs here (test time-out) if Shutdown waited for it
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().code, ErrorCode::LOCAL_SHUTDOWN);
}

TEST(KcpTransport, ShutdownEndsAConnectWaitingForEstablishment) {
  // A bound socket that never answers.
  auto silent = netcore::UdpSocket::Create(netcore::Address::Family::IPV4);
  ASSERT_TRUE(silent.ok());
  ASSERT_TRUE(silent->Bind(Loopback4(0)).ok());
  auto address = silent->local_address();
  ASSERT_TRUE(address.ok());
  Kcp kcp(InsecureKcpParameters(1), {}, QuietLogger(), TestMetrics());
  auto pending = std::async(std::launch::async, [&] { return kcp.Connect(*address, 60000); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  kcp.Shutdown(ShutdownType::kBoth);
  auto result = pending.get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().code, ErrorCode::LOCAL_SHUTDOWN);
  EXPECT_EQ(result.error().message, "transport was shut down locally");
}

// Regression: a send shutdown waiting for room (the peer reads nothing)
// held the transport's mutex, so a Shutdown with both from another thread,
// which is what ends that wait, could never start.
TEST(KcpTransport, ShutdownEndsASendShutdownWaitingForRoom) {
  auto parameters = InsecureKcpParameters(1);
  parameters.send_window_size = 32;
  parameters.recv_window_size = 32;
  parameters.shutdown_timeout_ms = 1000;
  auto pair = MakeKcpTransportPair(parameters);
  ASSERT_TRUE(pair.client && pair.server);
  // The server reads nothing: its window closes and the client's send
  // queue fills until a Send waits for room.
  std::thread sender([&] {
    const Bytes bytes(5000, 7);
    for (int i = 0; i < 2000; ++i) {
      if (!pair.client->Send(bytes.data(), bytes.size(), 0).ok()) return;
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::thread half([&] { pair.client->Shutdown(ShutdownType::kSend); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto both = std::async(std::launch::async, [&] { pair.client->Shutdown(ShutdownType::kBoth); });
  // Hang guard only: with the wait stuck, reading on the server frees the
  // room that lets it end, so the test can finish.
  const bool ended = both.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  EXPECT_TRUE(ended) << "the shutdown with both waited for the send shutdown";
  if (!ended) {
    while (both.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
      if (!pair.server->Recv().ok()) break;
    }
  }
  both.get();
  half.join();
  sender.join();
  pair.server->Shutdown(ShutdownType::kBoth);
}

TEST(KcpTransport, DtlsWithoutTrustedCertificateIsRefused) {
  auto parameters = InsecureKcpParameters(1);
  parameters.insecure = 0;
  Kcp kcp(parameters, {}, QuietLogger(), TestMetrics());
  auto result = kcp.Connect(Loopback4(9), 1000);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().code, ErrorCode::INVALID_ARGUMENT);
  EXPECT_EQ(result.error().message, "trusted certificate required for DTLS");
  // A failed connect leaves the transport idle.
  auto again = kcp.Connect(Loopback4(9), 1000);
  EXPECT_EQ(again.error().message, "trusted certificate required for DTLS");
}

// Header-less insecure sessions carry no session id: a datagram from any
// other address must not move the session there.
TEST(KcpTransport, DatagramsFromAnotherAddressDoNotMoveTheSession) {
  auto pair = MakeKcpTransportPair(InsecureKcpParameters(1));
  auto intruder = netcore::UdpSocket::Create(netcore::Address::Family::IPV4);
  ASSERT_TRUE(intruder.ok());
  ASSERT_TRUE(intruder->Bind(Loopback4(0)).ok());
  const auto client_address = pair.client->local_address();
  ASSERT_TRUE(client_address.has_value());
  // An insecure session datagram's shape with a data-stream KCP segment.
  const std::uint8_t forged[] = {0, 1, 0, 0, 0, 81, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(intruder->Send(Loopback4(client_address->port()), forged).ok());
  }
  const Bytes bytes = ToBytes("after the forgery");
  ASSERT_TRUE(pair.server->Send(bytes.data(), bytes.size(), 0).ok());
  auto message = pair.client->Recv();
  ASSERT_TRUE(message.ok());
  EXPECT_EQ(ToBytes(message->payload), bytes);
  ASSERT_TRUE(pair.client->Send(bytes.data(), bytes.size(), 0).ok());
  auto reply = pair.server->Recv();
  ASSERT_TRUE(reply.ok()) << "the client's session moved to the intruder";
  EXPECT_EQ(ToBytes(reply->payload), bytes);
}

}  // namespace
}  // namespace quendalith::shunt::testing
