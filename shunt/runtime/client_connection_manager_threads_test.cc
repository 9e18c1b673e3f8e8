// The client runtime with its own threads against a server-role connection
// manager on a thread of its own, over loopback TCP.
#include "shunt/runtime/client_connection_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <new>
#include <span>
#include <thread>

#include "shunt/protocol_factory/session_stack_factory.h"
#include "shunt/runtime/client_connection.h"
#include "shunt/runtime/testing/connection_manager.h"

namespace quendalith::shunt {
namespace {

using connection::testing::B;
using connection::testing::Bytes;
using connection::testing::Event;
using connection::testing::RecordingPeer;
using connection::testing::ServerEnd;
using connection::testing::TcpClientParameters;
using connection::testing::TestWorker;

template <typename Done>
bool WaitFor(Done&& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

protocol::ProtocolFactoryImpl& Factory() {
  static protocol::ProtocolFactoryImpl factory;
  return factory;
}

ClientConnectionManager::Parameters TcpRuntime(bool inline_callbacks, std::uint32_t tcp = 1) {
  ClientConnectionManager::Parameters p;
  p.execution.tcp_concurrency = tcp;
  p.execution.inline_callbacks = inline_callbacks;
  p.protocol_factory = &Factory();
  return p;
}

std::shared_ptr<logging::Logger> QuietLogger() {
  return std::make_shared<logging::Logger>(logging::LogsinkConfigs{});
}

// What the user's callbacks saw, in order: "msg:<text>" and "err:<CODE>:<text>".
struct ClientRecorder {
  std::mutex mutex;
  std::vector<std::string> log;
  std::optional<ConnectionResult> result;
  int completions = 0;
  std::thread::id completion_thread;
  std::function<void(const Bytes&)> on_message;
  // Also take messages in runs (messages_callback); the longest run seen.
  bool runs = false;
  std::size_t longest_run = 0;

  Connection::Callbacks Callbacks() {
    Connection::Callbacks c;
    c.message_callback = [this](qsl::small_devector<unsigned char, 0>&& m) {
      Bytes bytes(m.begin(), m.end());
      if (on_message) on_message(bytes);
      std::lock_guard<std::mutex> lock(mutex);
      log.push_back("msg:" + std::string(bytes.begin(), bytes.end()));
    };
    if (runs) {
      c.messages_callback = [this, single = c.message_callback](
                                std::span<qsl::small_devector<unsigned char, 0>> run) {
        {
          std::lock_guard<std::mutex> lock(mutex);
          longest_run = std::max(longest_run, run.size());
        }
        for (auto& m : run) single(std::move(m));
      };
    }
    c.error_callback = [this](const ErrorT<ErrorCode>& e) {
      std::lock_guard<std::mutex> lock(mutex);
      log.push_back(std::string("err:") + ErrorCodeToString(e.code) + ":" + std::string(e.message));
    };
    return c;
  }
  CompletionCallback Completion() {
    return [this](ConnectionResult r) {
      std::lock_guard<std::mutex> lock(mutex);
      ++completions;
      completion_thread = std::this_thread::get_id();
      result.emplace(std::move(r));
    };
  }
  std::vector<std::string> Log() {
    std::lock_guard<std::mutex> lock(mutex);
    return log;
  }
  // The first message's callback takes 50 ms, so that what follows piles up.
  void SlowFirstMessage() {
    on_message = [this](const Bytes&) {
      if (first.exchange(false)) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    };
  }
  std::atomic<bool> first{true};
  bool Completed() {
    std::lock_guard<std::mutex> lock(mutex);
    return result.has_value();
  }
};

TEST(ClientConnectionManager, RefusesWhatItCannotRun) {
  struct Case {
    std::function<void(ClientConnectionManager::Parameters&)> adjust;
    std::string message;
  };
  const std::vector<Case> cases = {
      {[](auto& p) { p.execution.tcp_concurrency = 0; }, "UDP and TCP both disabled"},
      {[](auto& p) { p.execution.udp_concurrency = 1; },
       "no session stack factory for the UDP shards"},
      {[](auto& p) { p.execution.without_threads = true; },
       "running the runtime without threads is not supported"},
      {[](auto& p) { p.protocol_factory = nullptr; }, "no protocol factory"},
  };
  for (const Case& c : cases) {
    auto p = TcpRuntime(false);
    c.adjust(p);
    auto created = ClientConnectionManager::Create(p, QuietLogger());
    ASSERT_FALSE(created.ok());
    EXPECT_EQ(created.error().code, ErrorCode::INVALID_ARGUMENT);
    EXPECT_EQ(std::string(created.message()), c.message);
  }
}

class EndToEnd : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { server_.RunThread(); }
  void TearDown() override { server_.Stop(); }

  // Connects a client for `token`; the server's peer was announced.
  ConnectionResult Connect(ClientConnectionManager& manager, ClientRecorder& recorder,
                           const std::string& token) {
    ConnectionFuture future = manager.InitiateClientConnection(
        "127.0.0.1", server_.port(), TcpClientParameters(token), QuietLogger(),
        recorder.Callbacks(), {});
    future.OnComplete(recorder.Completion());
    EXPECT_TRUE(WaitFor([&] { return recorder.Completed(); }));
    std::lock_guard<std::mutex> lock(recorder.mutex);
    return std::move(*recorder.result);
  }

  // Sends "m0" ... from the runtime's end and flushes; returns the log
  // lines the messages should leave.
  std::vector<std::string> SendBurst(int count) {
    std::vector<std::string> expected;
    for (int i = 0; i < count; ++i) {
      const std::string text = "m" + std::to_string(i);
      peer_.handle.SendRaw(B(text), 0, true);
      expected.push_back("msg:" + text);
    }
    peer_.handle.Flush();
    return expected;
  }
  static constexpr const char* kRemoteShutdown =
      "err:REMOTE_SHUTDOWN:the server shutdown with message: LOCAL_SHUTDOWN: connection shut "
      "down locally";

  ServerEnd server_;
  RecordingPeer peer_;  // released before the server's shard
};

TEST_P(EndToEnd, ConnectsExchangesAndShutsDownGracefully) {
  server_.Announce(peer_, "tok", TestWorker("w1"));
  ClientRecorder recorder;  // outlives the runtime's threads
  auto manager = ClientConnectionManager::Create(TcpRuntime(GetParam()), QuietLogger());
  ASSERT_TRUE(manager.ok()) << manager.message();
  ConnectionResult result = Connect(**manager, recorder, "tok");
  ASSERT_TRUE(result.ok()) << result.message();
  EXPECT_NE(recorder.completion_thread, std::this_thread::get_id());
  Connection connection = std::move(result.value());
  ASSERT_NE(connection.InitialConfiguration(), nullptr);
  EXPECT_EQ(*connection.InitialConfiguration(), TestWorker("w1"));

  const Bytes up = B("to the runtime");
  connection.SendRaw(up.data(), up.size(), 3, true);
  connection.Flush();
  for (const char* text : {"one", "two", "three"}) peer_.handle.SendRaw(B(text), 0, true);
  peer_.handle.Flush();
  ASSERT_TRUE(WaitFor([&] { return peer_.received().size() == 1 && recorder.Log().size() == 3; }));
  EXPECT_EQ(peer_.received()[0], up);
  EXPECT_EQ(recorder.Log(), (std::vector<std::string>{"msg:one", "msg:two", "msg:three"}));
  EXPECT_FALSE(connection.GetMetricSamples().gauges.empty());

  { Connection destroyed = std::move(connection); }  // asks for a graceful shutdown
  ASSERT_TRUE(WaitFor([&] { return peer_.events().size() == 2 && recorder.Log().size() == 4; }));
  EXPECT_EQ(recorder.Log()[3], "err:LOCAL_SHUTDOWN:connection shut down locally");
  const Event e = peer_.events()[1];
  EXPECT_EQ(e.kind, Event::kDisconnect);
  EXPECT_EQ(e.code, ErrorCode::REMOTE_SHUTDOWN);
  EXPECT_EQ(e.message,
            "the client shutdown with message: LOCAL_SHUTDOWN: connection shut down locally");
  manager.value().reset();
}

TEST_P(EndToEnd, WaitingMessagesArriveBeforeTheDisconnect) {
  server_.Announce(peer_, "tok", TestWorker("w1"));
  ClientRecorder recorder;  // outlives the runtime's threads
  auto manager = ClientConnectionManager::Create(TcpRuntime(GetParam()), QuietLogger());
  ASSERT_TRUE(manager.ok());
  // A slow first message lets the others and the shutdown pile up.
  recorder.SlowFirstMessage();
  ConnectionResult result = Connect(**manager, recorder, "tok");
  ASSERT_TRUE(result.ok());
  std::vector<std::string> expected = SendBurst(5);
  peer_.handle.RequestShutdown();
  expected.push_back(kRemoteShutdown);
  ASSERT_TRUE(WaitFor([&] { return recorder.Log().size() == expected.size(); }));
  EXPECT_EQ(recorder.Log(), expected);
}

// A message the dispatch cannot hand out for want of memory fails the
// connection, and its disconnect comes. (The failed pass once left the
// connection taken: never scheduled again, its disconnect never came, and
// an owner waiting for it waited for good.)
TEST_P(EndToEnd, AMessageWithoutMemoryFailsTheConnectionAndItsDisconnectComes) {
  server_.Announce(peer_, "tok", TestWorker("w1"));
  ClientRecorder recorder;  // outlives the runtime's threads
  recorder.on_message = [](const Bytes& bytes) {
    if (bytes == B("refused")) throw std::bad_alloc();
  };
  auto manager = ClientConnectionManager::Create(TcpRuntime(GetParam()), QuietLogger());
  ASSERT_TRUE(manager.ok());
  ConnectionResult result = Connect(**manager, recorder, "tok");
  ASSERT_TRUE(result.ok());
  Connection connection = std::move(result.value());
  peer_.handle.SendRaw(B("refused"), 0, true);
  peer_.handle.Flush();
  ASSERT_TRUE(WaitFor([&] {
    const auto log = recorder.Log();
    return !log.empty() && log.back().rfind("err:", 0) == 0;
  })) << "no disconnect";
  EXPECT_EQ(recorder.Log(), std::vector<std::string>{"err:PAYLOAD:out of memory"});
  { Connection destroyed = std::move(connection); }
  manager.value().reset();
}

// Taken in runs, a burst longer than a run and than a dispatch pass still
// arrives whole and in order, and later messages and the disconnect follow.
TEST_P(EndToEnd, RunsDeliverEveryMessageInOrder) {
  server_.Announce(peer_, "tok", TestWorker("w1"));
  ClientRecorder recorder;  // outlives the runtime's threads
  recorder.runs = true;
  auto manager = ClientConnectionManager::Create(TcpRuntime(GetParam()), QuietLogger());
  ASSERT_TRUE(manager.ok());
  // A slow first message lets the burst pile up behind it.
  recorder.SlowFirstMessage();
  ConnectionResult result = Connect(**manager, recorder, "tok");
  ASSERT_TRUE(result.ok());
  std::vector<std::string> expected = SendBurst(600);
  // Shut down only once the burst arrived, so that it is taken in runs and
  // not by the end's drain.
  ASSERT_TRUE(WaitFor([&] { return recorder.Log().size() == expected.size(); }));
  peer_.handle.RequestShutdown();
  expected.push_back(kRemoteShutdown);
  ASSERT_TRUE(WaitFor([&] { return recorder.Log().size() == expected.size(); }));
  EXPECT_EQ(recorder.Log(), expected);
  std::lock_guard<std::mutex> lock(recorder.mutex);
  EXPECT_GE(recorder.longest_run, 1u);
  EXPECT_LE(recorder.longest_run, 256u);  // a pass takes up to 256 at a time
}

TEST_P(EndToEnd, FailedAttemptCompletesWithTheErrorOnly) {
  server_.Announce(peer_, "tok", TestWorker("w1"));
  ClientRecorder recorder;  // outlives the runtime's threads
  auto manager = ClientConnectionManager::Create(TcpRuntime(GetParam()), QuietLogger());
  ASSERT_TRUE(manager.ok());
  ConnectionResult result = Connect(**manager, recorder, "wrong");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().code, ErrorCode::REMOTE_SHUTDOWN);
  EXPECT_EQ(std::string(result.message()), "INVALID_ARGUMENT: unknown session token");
  EXPECT_TRUE(recorder.Log().empty());
}

TEST_P(EndToEnd, FutureStartsOnceAndOutlivesNothing) {
  server_.Announce(peer_, "tok", TestWorker("w1"));
  ClientRecorder recorder;  // outlives the runtime's threads
  auto manager = ClientConnectionManager::Create(TcpRuntime(GetParam()), QuietLogger());
  ASSERT_TRUE(manager.ok());
  std::atomic<int> second{0};
  {
    ConnectionFuture future = manager.value()->InitiateClientConnection(
        "127.0.0.1", server_.port(), TcpClientParameters("tok"), QuietLogger(),
        recorder.Callbacks(), {});
    future.OnComplete(recorder.Completion());
    future.OnComplete([&](ConnectionResult) { second.fetch_add(1); });
  }  // destroying the future does not cancel the attempt
  ASSERT_TRUE(WaitFor([&] { return recorder.Completed(); }));
  EXPECT_TRUE(recorder.result->ok());
  EXPECT_EQ(second.load(), 0);
  EXPECT_EQ(recorder.completions, 1);
}

INSTANTIATE_TEST_SUITE_P(Callbacks, EndToEnd, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Inline" : "Dispatched"; });

TEST(ClientConnectionManager, ShardsAndThreadsFollowTheConcurrency) {
  struct Case {
    std::uint32_t tcp;
    bool inline_callbacks;
    std::size_t shards;
    std::size_t threads;
  };
  for (const Case& c : {Case{1, false, 1, 2}, Case{3, false, 2, 4}, Case{3, true, 3, 3}}) {
    auto manager = ClientConnectionManager::Create(TcpRuntime(c.inline_callbacks, c.tcp),
                                                   QuietLogger());
    ASSERT_TRUE(manager.ok());
    EXPECT_EQ(manager.value()->runtime_for_testing().shard_count(), c.shards);
    EXPECT_EQ(manager.value()->runtime_for_testing().thread_count(), c.threads);
  }
}

// UDP shards first; sharded reading adds a socket-reading thread and one
// per shard; single-thread mode drives one UDP and one TCP shard from one
// network thread.
TEST(ClientConnectionManager, UdpShardsAndThreadsFollowTheConcurrency) {
  static datagram::UdpSessionStackFactory sessions;
  struct Case {
    std::uint32_t udp, tcp;
    bool inline_callbacks, single_thread;
    std::size_t udp_shards, tcp_shards, threads;
  };
  const Case cases[] = {
      {1, 0, false, false, 1, 0, 2},  // the network layer's UDP set-up
      {4, 0, false, false, 2, 0, 5},  // reader + 2 shard tasks + 2 dispatch
      {4, 0, true, false, 3, 0, 4},   // reader + 3 shard tasks
      {3, 2, false, true, 1, 1, 3},   // one network thread + 2 dispatch
      {2, 3, false, false, 1, 2, 7},  // reader + 1 shard + 2 TCP runners + 3 dispatch
  };
  for (const Case& c : cases) {
    auto p = TcpRuntime(c.inline_callbacks, c.tcp);
    p.execution.udp_concurrency = c.udp;
    p.execution.single_thread = c.single_thread;
    p.session_stack_factory = &sessions;
    p.link.bind_host = "127.0.0.1";
    auto manager = ClientConnectionManager::Create(p, QuietLogger());
    ASSERT_TRUE(manager.ok()) << manager.message();
    auto& runtime = manager.value()->runtime_for_testing();
    EXPECT_EQ(runtime.udp_shard_count(), c.udp_shards) << c.udp;
    EXPECT_EQ(runtime.tcp_shard_count(), c.tcp_shards) << c.udp;
    EXPECT_EQ(runtime.shard_count(), c.udp_shards + c.tcp_shards) << c.udp;
    EXPECT_EQ(runtime.thread_count(), c.threads) << c.udp;
    EXPECT_TRUE(runtime.udp_local_address().has_value());
  }
}

}  // namespace
}  // namespace quendalith::shunt

namespace quendalith::shunt {
namespace {

TEST(ConnectionFuture, UnresolvableHostCompletesOnTheCallersThreadAndMayStartAgain) {
  auto manager = ClientConnectionManager::Create(TcpRuntime(false), QuietLogger());
  ASSERT_TRUE(manager.ok());
  auto parameters = connection::testing::TcpClientParameters("tok");
  parameters.connection_timeout_ms = 2000;
  ConnectionFuture future = manager.value()->InitiateClientConnection(
      "no-such-host.invalid", 1, parameters, QuietLogger(), {}, {});
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::optional<ConnectionResult> result;
    std::thread::id thread;
    future.OnComplete([&](ConnectionResult r) {
      thread = std::this_thread::get_id();
      result.emplace(std::move(r));
    });
    ASSERT_TRUE(result.has_value()) << "attempt " << attempt;
    EXPECT_EQ(thread, std::this_thread::get_id());
    ASSERT_FALSE(result->ok());
    EXPECT_EQ(result->error().code, ErrorCode::RESOLUTION);
  }
}

}  // namespace
}  // namespace quendalith::shunt

namespace quendalith::shunt::connection::testing {
namespace {

using shunt::Factory;
using shunt::WaitFor;

// A client-role manager ticked on a thread while the test waits for its
// graceful shutdowns; the server end is driven on the same thread until
// it is told to fall silent.
TEST(ConnectionManagerThreads, WaitForGracefulShutdownWaitsForTheAcknowledgementOrTheDeadline) {
  auto logger = std::make_shared<logging::Logger>(logging::LogsinkConfigs{});
  InternalMetrics metrics;
  GlobalProtocolState state;
  ConnectionManager::ShardCoordinator coordinator(metrics, state);
  TcpShard shard(*logger, metrics, kMaxMessage);
  ConnectionManager manager(Factory(), nullptr, coordinator, TcpConnector::Create(shard), *logger,
                            metrics);
  ServerEnd server;
  RecordingPeer server_peer;
  RecordingPeer client;
  server.Announce(server_peer, "tok", TestWorker("w1"));
  ClientConnectionParameters parameters = TcpClientParameters("tok");
  parameters.requested_settings.general_upstream->shutdown_timeout_ms = 2000;
  client.SetHandle(manager.InitiateClientConnection(server.address(), parameters, client, logger,
                                                    std::make_shared<InternalMetrics>(), {}));
  std::atomic<bool> running{true};
  std::atomic<bool> server_silent{false};
  std::thread driver([&] {
    while (running.load()) {
      shard.Tick();
      shard.Process(1, 0);
      if (!server_silent.load()) server.Pump();
    }
  });
  ASSERT_TRUE(WaitFor([&] { return !client.events().empty(); }));
  ASSERT_EQ(client.events()[0].kind, Event::kSuccess);
  EXPECT_TRUE(manager.WaitForGracefulShutdown(5000));  // nothing is shutting down

  // No acknowledgement comes: the shutdown lasts until its 2 s deadline.
  server_silent.store(true);
  client.handle.RequestShutdown();
  ASSERT_TRUE(WaitFor([&] { return client.events().size() == 2; }));
  EXPECT_FALSE(manager.WaitForGracefulShutdown(20));
  EXPECT_TRUE(manager.WaitForGracefulShutdown(5000));
  running.store(false);
  driver.join();
}

// The owner of an announced server connection may flush it from its own
// thread at any time, also while the shard hands the arriving client's
// transport to the connection.
TEST(ConnectionManagerThreads, AnnouncedConnectionFlushedWhileItsClientArrives) {
  auto logger = std::make_shared<logging::Logger>(logging::LogsinkConfigs{});
  InternalMetrics metrics;
  GlobalProtocolState state;
  ConnectionManager::ShardCoordinator coordinator(metrics, state);
  TcpShard shard(*logger, metrics, kMaxMessage);
  ConnectionManager manager(Factory(), nullptr, coordinator, TcpConnector::Create(shard), *logger,
                            metrics);
  ServerEnd server;
  RecordingPeer server_peer;
  RecordingPeer client;
  server.Announce(server_peer, "tok", TestWorker("w1"));
  std::atomic<bool> flushing{true};
  std::thread flusher([&] {
    while (flushing.load()) server_peer.handle.Flush();
  });
  client.SetHandle(manager.InitiateClientConnection(server.address(), TcpClientParameters("tok"),
                                                    client, logger,
                                                    std::make_shared<InternalMetrics>(), {}));
  std::atomic<bool> running{true};
  std::thread driver([&] {
    while (running.load()) {
      shard.Tick();
      shard.Process(1, 0);
      server.Pump();
    }
  });
  EXPECT_TRUE(WaitFor([&] { return !server_peer.events().empty(); }));
  flushing.store(false);
  flusher.join();
  running.store(false);
  driver.join();
  ASSERT_FALSE(server_peer.events().empty());
  EXPECT_EQ(server_peer.events()[0].kind, Event::kSuccess);
}

}  // namespace
}  // namespace quendalith::shunt::connection::testing
