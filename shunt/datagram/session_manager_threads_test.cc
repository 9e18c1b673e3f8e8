// The session manager's cross-thread calls: Send, the MTU query, and
// session creation, initiation and kills from other threads while the
// shard threads tick and receive.
#include <gtest/gtest.h>

#include <thread>

#include "shunt/datagram/testing/session.h"

namespace quendalith::shunt::datagram {
namespace {

using namespace testing;

// Callbacks from a shard thread, read by the test thread under a mutex.
struct LockedRecorder : SessionManager::Callbacks {
  // Guards the four fields below. It is not recursive, so a functor passed to With must not call
  // With again on the same recorder.
  std::mutex mutex;
  std::vector<Session*> established;
  std::size_t payloads = 0;
  std::size_t failures = 0;
  std::size_t killed = 0;

  void OnEstablishmentSuccess(Session* s) override {
    std::lock_guard lock(mutex);
    established.push_back(s);
  }
  void OnEstablishmentFailure(Session*, const ErrorT<ErrorCode>&) override {
    std::lock_guard lock(mutex);
    ++failures;
  }
  void OnReceiveApplicationPayload(Session*, ByteBuffer&&) override {
    std::lock_guard lock(mutex);
    ++payloads;
  }
  void OnKill(Session*) override {
    std::lock_guard lock(mutex);
    ++killed;
  }
  void OnTick() override {}

  // Runs f under the lock and hands back its result by value, so a count such as
  // established.size() is copied out before the mutex is released.
  template <typename F>
  auto With(F f) {
    std::lock_guard lock(mutex);
    return f();
  }
};

struct ThreadedNode {
  ThreadedNode(MemoryNetwork& network, netcore::Address address)
      : node(network, address) {
    // Done in the body, when events, declared after node, is already constructed, and before Start
    // can launch the thread that ticks the manager.
    node.manager.SetCallbacks(events);
  }
  void Start() {
    thread = std::thread([this] {
      while (!stop.load()) {
        node.manager.Tick();
        node.Drain();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }
  // The loop sees the flag only between passes, so join waits for the current tick, drain and
  // sleep to end. The joinable check makes a second call, or one without Start, harmless.
  void Stop() {
    stop.store(true);
    if (thread.joinable()) thread.join();
  }
  Node node;
  LockedRecorder events;
  std::atomic<bool> stop{false};
  std::thread thread;
};

// Polls about once a millisecond and returns false after 30 seconds, leaving the caller to choose
// ASSERT or EXPECT. The condition runs on the calling thread, so it must take any lock it needs.
template <typename Done>
bool WaitFor(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(SessionManagerThreads, SendsFromManyThreadsWhileTicking) {
  MemoryNetwork network;
  ThreadedNode client(network, Ip4(4000));
  ThreadedNode server(network, Ip4(5000));
  server.node.manager.AllowNewIncomingConnections(true, 30000);
  client.Start();
  server.Start();

  constexpr int kSessions = 4;
  constexpr int kPerThread = 300;
  std::vector<Session*> sessions;
  for (int i = 0; i < kSessions; ++i) {
    Session* s = client.node.manager.CreateClientSession(Ip4(5000), std::nullopt, 0, 30000);
    client.node.manager.InitiateClientSession(s);
    sessions.push_back(s);
  }
  // Waiting here, before churn starts, keeps churn's sessions out of the established count.
  ASSERT_TRUE(WaitFor([&] {
    return client.events.With([&] { return client.events.established.size(); }) == kSessions;
  }));

  std::vector<std::thread> senders;
  for (int t = 0; t < kSessions; ++t) {
    // t is copied because the loop goes on changing it; each sender keeps to its own session.
    senders.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        EXPECT_GT(client.node.manager.GetOutboundApplicationPayloadMtu(sessions[t]), 0u);
        client.node.manager.Send(sessions[t], ToBuffer(ToBytes("payload")));
      }
    });
  }
  // Short-lived sessions made and ended from yet another thread.
  std::thread churn([&] {
    for (int i = 0; i < 50; ++i) {
      Session* s = client.node.manager.CreateClientSession(Ip4(5000), std::nullopt, 0, 30000);
      // Even i gives 25 initiated sessions; the other 25 are killed without being initiated. The
      // wait for killed below expects OnKill for 25, not 50.
      if (i % 2 == 0) client.node.manager.InitiateClientSession(s);
      client.node.manager.KillSession(s);
    }
  });
  for (auto& t : senders) t.join();
  churn.join();
  // 4 sessions times 300 sends makes 1200 payloads.
  EXPECT_TRUE(WaitFor([&] {
    return server.events.With([&] { return server.events.payloads; }) ==
           static_cast<std::size_t>(kSessions * kPerThread);
  }));
  EXPECT_TRUE(WaitFor([&] { return client.events.With([&] { return client.events.killed; }) == 25; }));
  client.Stop();
  server.Stop();
  // Read without the lock, since churn and the client's ticking thread have both been joined.
  EXPECT_EQ(client.events.failures, 0u);
}

}  // namespace
}  // namespace quendalith::shunt::datagram
