// The "CF" shutdown handshake of legacy KCP connections under seeded loss:
// whichever datagrams of the close are lost, both sides complete the
// handshake instead of waiting out their shutdown budget.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace quendalith::shunt::testing
