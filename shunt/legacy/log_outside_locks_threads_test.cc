// Log lines of the legacy transports are written with none of their locks
// held: a log sink is the user's, runs on the thread that logged and may
// call back into the transport (a getter that takes the same lock would
// wait for itself). Each case watches for one line that was logged under a
// lock and checks, from the sink, that another thread can take that lock.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "foundations/address.h"
#include "foundations/internal_metrics.h"
#include "foundations/logger.h"
#include "shunt/legacy/raknet.h"
#include "shunt/legacy/tcp.h"
#include "shunt/legacy/testing/legacy.h"
#include "shunt/legacy/testing/lock_probe.h"

namespace quendalith::shunt::transport {
namespace {

using shunt::testing::QuietLogger;

constexpr std::uint64_t kMaxMessage = 8388608;

netcore::Address Loopback(std::uint16_t port) {
  return netcore::detail::LoopbackAddress(netcore::Address::Family::IPV4, port);
}

std::unique_ptr<Tcp> MakeTcp(const logging::Logger& logger) {
  return std::make_unique<Tcp>(TcpParameters{}, ThreadAffinityParameters{}, kMaxMessage, logger,
                               InsertFunction());
}

void TcpListenSucceeds(const logging::Logger& logger, LockProbingSink& sink) {
  auto tcp = MakeTcp(logger);
  sink.Watch("Tcp::Listen successful", LockProbe::TcpMutex(*tcp));
  EXPECT_TRUE(tcp->Listen(Loopback(0)).ok());
}

void TcpListensTwice(const logging::Logger& logger, LockProbingSink& sink) {
  auto tcp = MakeTcp(logger);
  ASSERT_TRUE(tcp->Listen(Loopback(0)).ok());
  sink.Watch("transport already listening", LockProbe::TcpMutex(*tcp));
  EXPECT_FALSE(tcp->Listen(Loopback(0)).ok());
}

void TcpConnectsWhileListening(const logging::Logger& logger, LockProbingSink& sink) {
  auto tcp = MakeTcp(logger);
  ASSERT_TRUE(tcp->Listen(Loopback(0)).ok());
  sink.Watch("transport already listening", LockProbe::TcpMutex(*tcp));
  EXPECT_FALSE(tcp->Connect(*tcp->listening_address(), 1000).ok());
}

void TcpAcceptsWithoutListening(const logging::Logger& logger, LockProbingSink& sink) {
  auto tcp = MakeTcp(logger);
  sink.Watch("transport not listening", LockProbe::TcpMutex(*tcp));
  EXPECT_FALSE(tcp->Accept(0).ok());
}

// The peer goes away; the client's writes fail on the writer thread or on
// the sending one, and the failure is logged once.
void TcpWriteFails(const logging::Logger& logger, LockProbingSink& sink) {
  auto server = MakeTcp(QuietLogger());
  auto client = MakeTcp(logger);
  ASSERT_TRUE(server->Listen(Loopback(0)).ok());
  auto accepted = std::async(std::launch::async, [&] { return server->Accept(10000); });
  ASSERT_TRUE(client->Connect(*server->listening_address(), 10000).ok());
  ASSERT_TRUE(accepted.get().ok());
  sink.Watch("write failed", LockProbe::TcpWriterMutex(*client));
  server.reset();
  const std::vector<std::uint8_t> message(1024, 7);
  for (int i = 0; i < 5000; ++i) {
    if (!client->Send(message.data(), message.size(), 0).ok()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

struct RakNetEnd {
  InternalMetrics metrics;
  std::unique_ptr<RakNet> transport;
};

// A connected pair over 127.0.0.1; the client logs to `logger`, and `sink`
// watches the lines of its connect.
struct RakNetPair {
  RakNetPair(const logging::Logger& logger, LockProbingSink& sink) {
    const RakNetParameters parameters{10000, 1};
    server.transport = std::make_unique<RakNet>(parameters, ThreadAffinityParameters{}, QuietLogger(),
                                                server.metrics, InsertFunction(), ExtractFunction());
    client.transport = std::make_unique<RakNet>(parameters, ThreadAffinityParameters{}, logger,
                                                client.metrics, InsertFunction(), ExtractFunction());
    EXPECT_TRUE(server.transport->Listen(Loopback(0)).ok());
    const std::uint16_t port = server.transport->listening_port();
    auto accepted = std::async(std::launch::async, [&] { return server.transport->Accept(10000); });
    sink.Watch("initial RakPeerInterface::Receive", LockProbe::RakNetPeerMutex(*client.transport));
    EXPECT_TRUE(client.transport->Connect(Loopback(port), 10000).ok());
    EXPECT_TRUE(accepted.get().ok());
  }
  RakNetEnd server;
  RakNetEnd client;
};

void RakNetConnects(const logging::Logger& logger, LockProbingSink& sink) {
  RakNetPair pair(logger, sink);
}

void RakNetShutsSendDown(const logging::Logger& logger, LockProbingSink& sink) {
  RakNetPair pair(logger, sink);
  RakNet& client = *pair.client.transport;
  sink.Watch("sending empty shutdown message", LockProbe::RakNetPeerMutex(client));
  client.Shutdown(ShutdownType::kSend);
}

void RakNetShutsDown(const logging::Logger& logger, LockProbingSink& sink) {
  RakNetPair pair(logger, sink);
  RakNet& client = *pair.client.transport;
  sink.Watch("RakNet::Shutdown successful", LockProbe::RakNetPeerMutex(client));
  client.Shutdown(ShutdownType::kBoth);
}

void RakNetReceivesAfterShutdown(const logging::Logger& logger, LockProbingSink& sink) {
  RakNetPair pair(logger, sink);
  RakNet& client = *pair.client.transport;
  client.Shutdown(ShutdownType::kReceive);
  sink.Watch("transport was shut down locally", LockProbe::RakNetPeerMutex(client));
  EXPECT_FALSE(client.Recv().ok());
}

struct Case {
  const char* name;
  // Makes the transports log to `logger`, has `sink` watch a line and the
  // lock it came under, and brings the line about.
  void (*run)(const logging::Logger& logger, LockProbingSink& sink);
};

const Case kCases[] = {
    {"TcpListenSucceeds", TcpListenSucceeds},
    {"TcpListensTwice", TcpListensTwice},
    {"TcpConnectsWhileListening", TcpConnectsWhileListening},
    {"TcpAcceptsWithoutListening", TcpAcceptsWithoutListening},
    {"TcpWriteFails", TcpWriteFails},
    {"RakNetConnects", RakNetConnects},
    {"RakNetShutsSendDown", RakNetShutsSendDown},
    {"RakNetShutsDown", RakNetShutsDown},
    {"RakNetReceivesAfterShutdown", RakNetReceivesAfterShutdown},
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class LegacyTransportLogging : public ::testing::TestWithParam<Case> {};

TEST_P(LegacyTransportLogging, HoldsNoLockWhileTheSinkRuns) {
  auto owned = qsl::make_unique<LockProbingSink>();
  LockProbingSink& sink = *owned;
  logging::LogsinkConfigs configs;
  configs.Add(logging::LogsinkConfig(
      logging::LogFilterDefault(logging::Categories(logging::Category::kNetStatus),
                                logging::Level::kDebug),
      std::move(owned)));
  const logging::Logger logger(std::move(configs));
  GetParam().run(logger, sink);
  EXPECT_GT(sink.seen.load(), 0) << "the watched line was never logged";
  EXPECT_EQ(sink.held.load(), 0) << "lines logged with the lock held, of " << sink.seen.load();
}

INSTANTIATE_TEST_SUITE_P(Sites, LegacyTransportLogging, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace quendalith::shunt::transport
