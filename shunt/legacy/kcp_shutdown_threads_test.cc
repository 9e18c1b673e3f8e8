// The "CF" shutdown handshake of legacy KCP connections: under seeded loss,
// whichever datagrams of the close are lost, both sides complete the
// handshake instead of waiting out their shutdown budget; a peer that
// reads slowly is waited for.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "shunt/legacy/kcp_connection.h"
#include "shunt/legacy/testing/kcp.h"

namespace quendalith::shunt::testing {
namespace {

using quendalith::testing::LossyOptions;

enum class Order { kPeerAnswersRemoteShutdown, kBothAtOnce };

void CloseOnce(std::uint64_t seed, Order order) {
  auto parameters = InsecureKcpParameters(2);
  // Long enough that a handshake left incomplete shows as a failure below,
  // not as a slow run.
  parameters.shutdown_timeout_ms = 4000;
  LossyOptions loss;
  loss.seed = seed;
  loss.loss = 0.05;
  auto pair = MakeKcpConnectionPair(parameters, parameters, {}, loss);
  ASSERT_TRUE(pair.client && pair.server);
  constexpr std::uint32_t kMessages = 6;
  for (std::uint32_t i = 0; i < kMessages; ++i) {
    const Bytes bytes(300, static_cast<std::uint8_t>(i));
    ASSERT_TRUE(pair.client->Send(bytes.data(), bytes.size(), i).ok());
  }
  if (order == Order::kBothAtOnce) {
    // Both closes race: each side may see the other's "CF" first.
    std::thread client_close([&] { pair.client->Shutdown(); });
    pair.server->Shutdown();
    client_close.join();
  } else {
    // The bridge session's way: read until the peer's end, then close.
    std::thread client_close([&] { pair.client->Shutdown(); });
    std::uint32_t received = 0;
    for (;;) {
      auto message = pair.server->Recv();
      if (!message.ok()) {
        EXPECT_EQ(message.error().code, ErrorCode::REMOTE_SHUTDOWN) << message.error().message;
        break;
      }
      ++received;
    }
    EXPECT_EQ(received, kMessages);
    pair.server->Shutdown();
    client_close.join();
  }
  EXPECT_TRUE(pair.client->shutdown_completed()) << "the closing side waited out its budget";
  EXPECT_TRUE(pair.server->shutdown_completed()) << "the answering side waited out its budget";
}

TEST(KcpShutdown, CloseUnderLossCompletesOnBothSidesForEverySeed) {
  for (Order order : {Order::kPeerAnswersRemoteShutdown, Order::kBothAtOnce}) {
    for (std::uint64_t seed = 1; seed <= 25; ++seed) {
      SCOPED_TRACE("seed " + std::to_string(seed) +
                   (order == Order::kBothAtOnce ? ", both at once" : ", answering"));
      CloseOnce(seed, order);
      if (::testing::Test::HasFailure()) return;
    }
  }
}

// A live peer that reads nothing for a while has a full window and no
// segment to acknowledge: the close must keep waiting for it (asking for
// its window) rather than take its silence for a peer that is gone, and
// everything sent arrives once it reads again.
TEST(KcpShutdown, CloseWaitsForAPeerThatReadsSlowly) {
  // More than the reader's engine and queue hold, all queued at once.
  auto writing = InsecureKcpParameters(1);
  writing.send_window_size = 4096;
  writing.shutdown_timeout_ms = 30000;
  auto reading = InsecureKcpParameters(1);
  reading.recv_window_size = 8;
  auto pair = MakeKcpConnectionPair(writing, reading, {});
  ASSERT_TRUE(pair.client && pair.server);
  constexpr std::uint32_t kMessages = 200;
  for (std::uint32_t i = 0; i < kMessages; ++i) {
    const Bytes bytes(3000, static_cast<std::uint8_t>(i));
    ASSERT_TRUE(pair.client->Send(bytes.data(), bytes.size(), 0).ok());
  }
  std::thread client_close([&] { pair.client->Shutdown(); });
  // Several times the close's silence limit (1 s here) without a read.
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));
  std::atomic<std::uint32_t> received{0};
  std::atomic<bool> ended{false};
  std::optional<ErrorCode> end;
  std::thread reader([&] {
    for (;;) {
      auto message = pair.server->Recv();
      if (!message.ok()) {
        end = message.error().code;
        break;
      }
      EXPECT_EQ(ToBytes(message->payload), Bytes(3000, static_cast<std::uint8_t>(received)));
      ++received;
    }
    ended = true;
  });
  client_close.join();
  // The writer's end markers end the reads; a writer that gave up early
  // never sends them, and the reads are ended here instead.
  for (int i = 0; i < 1000 && !ended; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!ended) pair.server->ShutdownRecv();
  reader.join();
  EXPECT_EQ(received, kMessages);
  EXPECT_EQ(end, ErrorCode::REMOTE_SHUTDOWN);
  pair.server->Shutdown();
  EXPECT_TRUE(pair.client->shutdown_completed());
}

}  // namespace
}  // namespace quendalith::shunt::testing
