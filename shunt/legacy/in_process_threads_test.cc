#include "shunt/legacy/in_process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "shunt/legacy/testing/legacy.h"

namespace quendalith::shunt::transport {
namespace {

using shunt::testing::QuietLogger;

// Each test takes ports of its own: ports are process-wide.
netcore::Address Port(std::uint16_t port) {
  return netcore::detail::LoopbackAddress(netcore::Address::Family::IPV4, port);
}

std::unique_ptr<InProcess> End(std::uint64_t capacity = 16, std::uint8_t level = 1) {
  InProcessParameters parameters;
  parameters.multiplex_level = level;
  parameters.queue_capacity = capacity;
  return std::make_unique<InProcess>(parameters, QuietLogger());
}

struct Pair {
  std::unique_ptr<InProcess> listener;
  std::unique_ptr<InProcess> connector;
};

Pair Connected(std::uint16_t port, std::uint64_t listener_capacity = 16,
               std::uint64_t connector_capacity = 16) {
  Pair pair{End(listener_capacity), End(connector_capacity)};
  EXPECT_TRUE(pair.listener->Listen(Port(port)).ok());
  EXPECT_TRUE(pair.connector->Connect(Port(port), 0).ok());
  EXPECT_TRUE(pair.listener->Accept(1000).ok());
  return pair;
}

TEST(InProcessTransport, LoopbackPairCarriesMessagesOnStreamZero) {
  Pair pair = Connected(100);
  EXPECT_EQ(pair.connector->StreamCount(), 1u);
  const std::uint8_t up[] = {1, 2, 3};
  ASSERT_TRUE(pair.connector->Send(up, 3, 7).ok());
  auto at_listener = pair.listener->Recv();
  ASSERT_TRUE(at_listener.ok());
  EXPECT_EQ(at_listener.value().stream, 0u);
  EXPECT_EQ(at_listener.value().payload.size(), 3u);
  ASSERT_TRUE(pair.listener->Send(up, 1, 3).ok());
  auto at_connector = pair.connector->Recv();
  ASSERT_TRUE(at_connector.ok());
  EXPECT_EQ(at_connector.value().payload.at(0), 1);
}

TEST(InProcessTransport, SlotSemantics) {
  // Nobody listening: refused at once, whatever the time-out.
  auto lonely = End();
  auto refused = lonely->Connect(Port(200), 100000);
  EXPECT_EQ(refused.error().code, ErrorCode::REMOTE_SHUTDOWN);
  EXPECT_EQ(refused.message(), "in-process connection rejected");
  // A second Listen before any Connect finds the slot taken.
  auto first = End();
  ASSERT_TRUE(first->Listen(Port(200)).ok());
  auto second = End();
  EXPECT_EQ(second->Listen(Port(200)).message(), "in-process port already in use");
  // After a pair formed, a new Listen gets a fresh slot and a new Connect
  // reaches it.
  auto connector = End();
  ASSERT_TRUE(connector->Connect(Port(200), 0).ok());
  ASSERT_TRUE(first->Accept(0).ok());
  ASSERT_TRUE(second->Listen(Port(200)).ok());
  auto other = End();
  ASSERT_TRUE(other->Connect(Port(200), 0).ok());
  ASSERT_TRUE(second->Accept(0).ok());
  const std::uint8_t byte = 9;
  ASSERT_TRUE(other->Send(&byte, 1, 0).ok());
  EXPECT_EQ(second->Recv().value().payload.at(0), 9);
  // Multiplex levels must match; Accept with nobody coming times out.
  auto level_two = End(16, 2);
  auto third = End();
  ASSERT_TRUE(third->Listen(Port(201)).ok());
  EXPECT_EQ(level_two->Connect(Port(201), 0).message(),
            "in-process multiplex level does not match peer");
  auto timeout = third->Accept(0);
  EXPECT_EQ(timeout.error().code, ErrorCode::TIMEOUT);
  EXPECT_EQ(timeout.message(), "in-process accept timed out");
}

TEST(InProcessTransport, CapacityZeroHoldsOneMessage) {
  Pair pair = Connected(300, /*listener_capacity=*/0);
  const std::uint8_t byte = 1;
  ASSERT_TRUE(pair.connector->Send(&byte, 1, 0).ok());
  std::atomic<bool> second_done{false};
  std::thread second([&] {
    EXPECT_TRUE(pair.connector->Send(&byte, 1, 0).ok());
    second_done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(second_done.load());
  ASSERT_TRUE(pair.listener->Recv().ok());
  second.join();
  EXPECT_TRUE(second_done.load());
}

TEST(InProcessTransport, ShutdownDirections) {
  {
    // Connector shuts receive: the listener's sends fail, queued messages
    // are still taken, then the connector's own shutdown is reported.
    Pair pair = Connected(400);
    const std::uint8_t byte = 4;
    ASSERT_TRUE(pair.listener->Send(&byte, 1, 0).ok());
    pair.connector->Shutdown(ShutdownType::kReceive);
    auto send = pair.listener->Send(&byte, 1, 0);
    EXPECT_EQ(send.error().code, ErrorCode::REMOTE_SHUTDOWN);
    EXPECT_TRUE(pair.connector->Recv().ok());
    EXPECT_EQ(pair.connector->Recv().error().code, ErrorCode::LOCAL_SHUTDOWN);
  }
  {
    // Messages queued before a send shutdown arrive, then the peer's end.
    Pair pair = Connected(401);
    const std::uint8_t byte = 5;
    ASSERT_TRUE(pair.connector->Send(&byte, 1, 0).ok());
    pair.connector->Shutdown(ShutdownType::kSend);
    EXPECT_TRUE(pair.listener->Recv().ok());
    EXPECT_EQ(pair.listener->Recv().error().code, ErrorCode::REMOTE_SHUTDOWN);
    EXPECT_EQ(pair.connector->Send(&byte, 1, 0).error().code, ErrorCode::LOCAL_SHUTDOWN);
  }
  {
    // Both directions wake a blocked Recv, and are final.
    Pair pair = Connected(402);
    auto blocked = std::async(std::launch::async, [&] { return pair.connector->Recv(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    pair.connector->Shutdown(ShutdownType::kBoth);
    EXPECT_EQ(blocked.get().error().code, ErrorCode::LOCAL_SHUTDOWN);
    auto fresh = End();
    fresh->Shutdown(ShutdownType::kBoth);
    auto listener = End();
    ASSERT_TRUE(listener->Listen(Port(403)).ok());
    EXPECT_EQ(fresh->Connect(Port(403), 0).error().code, ErrorCode::LOCAL_SHUTDOWN);
  }
  {
    // The peer's destruction ends a blocked Recv.
    Pair pair = Connected(404);
    auto blocked = std::async(std::launch::async, [&] { return pair.listener->Recv(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    pair.connector.reset();
    EXPECT_EQ(blocked.get().error().code, ErrorCode::REMOTE_SHUTDOWN);
  }
}

}  // namespace
}  // namespace quendalith::shunt::transport
