// A datagram transport under a core with several senders at once: runs
// whose flushes leave after the core's mutex is let go, single messages,
// and control payloads sent straight from another thread. Every payload
// reaches the session manager once, in the order the core's mutex gave.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "shunt/runtime/testing/connection.h"
#include "shunt/runtime/datagram_transport.h"
#include "shunt/runtime/session_manager_interface.h"

namespace quendalith::shunt::connection {
namespace {

using datagram::Session;
using testing::Bytes;
using testing::CoreFixture;

Session* const kSession = reinterpret_cast<Session*>(0x1000);

// Records what is sent, from any thread.
class LockedRecordingSessions final : public datagram::SessionManagerInterface {
 public:
  void SetCallbacks(datagram::SessionCallbacks&) override {}
  Session* CreateClientSession(const netcore::Address&, const std::optional<qsl::string>&,
                               SecurityLayer, std::uint64_t) override {
    return nullptr;
  }
  void AllowNewIncomingConnections(bool, std::uint64_t) override {}
  void Tick() override {}
  void InputDatagram(netcore::Address, qsl::small_devector<std::uint8_t>) override {}
  void InputRoutedDatagram(std::uint64_t, netcore::Address,
                           qsl::small_devector<std::uint8_t>) override {}
  void InitiateClientSession(Session*) override {}
  void KillSession(Session*) override {}
  void Send(Session*, qsl::small_devector<std::uint8_t> payload) override {
    std::lock_guard<std::mutex> lock(mutex);
    sent.emplace_back(payload.begin(), payload.end());
  }
  std::uint64_t GetOutboundApplicationPayloadMtu(Session*) override { return 1100; }
  qsl::string GetSessionIdString(const Session*) const override { return "session"; }

  std::mutex mutex;
  std::vector<Bytes> sent;
};

TEST(DatagramTransportThreads, ConcurrentSendersKeepTheirOrderAndLoseNothing) {
  LockedRecordingSessions sessions;
  CoreFixture f(/*window=*/1000000);
  f.core.transport() = qsl::make_unique<DatagramTransport>(&sessions, kSession);
  f.protocol->hand_on_every = 5;
  constexpr int kRuns = 60;
  constexpr int kPerRun = 16;
  constexpr int kSingles = 300;
  constexpr int kControl = 300;
  // Payload bytes: the connection header (core sends only), the source, a
  // two-byte sequence number.
  const auto message = [](std::uint8_t source, int i) {
    return Bytes{source, static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8)};
  };
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int run = 0; run < kRuns; ++run) {
      std::vector<Bytes> bytes;
      for (int i = 0; i < kPerRun; ++i) bytes.push_back(message(1, run * kPerRun + i));
      std::vector<RawSend> raw;
      for (const Bytes& b : bytes) raw.push_back(RawSend{b, 0});
      f.core.SendRawMessages(raw, true);
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kSingles; ++i) f.core.SendRawMessage(message(2, i), 0, true);
  });
  threads.emplace_back([&] {
    // The manager's control messages: straight to the transport, no mutex.
    for (int i = 0; i < kControl; ++i) {
      const Bytes b = message(3, i);
      f.core.transport()->Send(qsl::small_devector<std::uint8_t>(b.data(), b.size()), 0);
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kSingles; ++i) {
      f.core.Tick();
      f.core.Flush();
    }
  });
  for (auto& t : threads) t.join();

  // Core payloads leave in the order the protocol took their messages
  // under the mutex, whichever thread sent them; control payloads in
  // their own order between them.
  std::vector<Bytes> core_payloads;
  int control = 0;
  std::lock_guard<std::mutex> lock(sessions.mutex);
  for (const Bytes& payload : sessions.sent) {
    if (payload.size() == 3) {
      ASSERT_EQ(payload, message(3, control));
      ++control;
    } else {
      ASSERT_EQ(payload.size(), 4u);
      core_payloads.emplace_back(payload.begin() + 1, payload.end());
    }
  }
  EXPECT_EQ(control, kControl);
  EXPECT_EQ(core_payloads.size(), std::size_t{kRuns * kPerRun + kSingles});
  EXPECT_EQ(core_payloads, f.protocol->sent);
}

}  // namespace
}  // namespace quendalith::shunt::connection
