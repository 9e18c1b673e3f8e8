/*
 * Drives ShoveProtocol inside connection cores whose transport records what is sent. An End builds
 * one side and keeps a raw pointer to its protocol, and Pump carries the recorded payloads from
 * one End to the other, so a test decides when packets arrive and, with set_clock, what time it
 * is. The tests cover construction, the size limit, order across streams and bad payloads.
 */
#include "shunt/protocols/shove_connection.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "foundations/coarse_steady_clock.h"
#include "foundations/internal_metrics.h"
#include "shunt/runtime/connection_message.h"
#include "shunt/runtime/testing/connection.h"

namespace quendalith::shunt::protocol {
namespace {

using connection::ConnectionImpl;
using connection::ConnectionProtocol;
using connection::ParseConnectionMessage;
using connection::testing::Bytes;
using connection::testing::RecordingCallbacks;
using connection::testing::TestTransport;

connection::InternalSettings Internal(std::uint32_t max) {
  auto n = connection::InternalSettings::ShuntBinaryInternalSettings();
  n.max_message_size_bytes = max;
  return n;
}

ProtocolSettings Shove() {
  ProtocolSettings s;
  // An engaged shove_settings with default values is enough, as ShoveProtocol::Create ignores the
  // settings.
  s.shove_settings.emplace();
  return s;
}

// A connection core over a recording transport, building the shove protocol as the factory does.
struct End {
  explicit End(bool server, std::uint32_t max = 1 << 20)
      : logger(std::make_shared<logging::Logger>(logging::LogsinkConfigs{})),
        metrics(std::make_shared<InternalMetrics>()),
        core(logger, metrics, manager_metrics, server, callbacks,
             *reinterpret_cast<connection::GlobalProtocolState*>(&global_state)) {
    auto t = qsl::make_unique<TestTransport>(1200);
    // Taken before ownership moves into core, so that Pump can still reach the recorded payloads.
    // The transport is installed before the protocol is built because the ShoveProtocol
    // constructor reads payload_mtu() once.
    transport = t.get();
    core.transport() = qsl::unique_ptr<connection::Transport>(std::move(t));
    status = core.InstantiateProtocol(factory, Shove(), Internal(max));
  }
  ShoveProtocol& Protocol() { return *dynamic_cast<ShoveProtocol*>(captured); }
  bool Send(const Bytes& bytes, std::uint64_t stream) {
    ConnectionProtocol::SendMessageT m{stream, 1, bytes};
    return captured->SendMessage(m);
  }

  struct Capture final : connection::ConnectionProtocolFactory {
    connection::ProtocolResult InstantiateClientProtocol(connection::ProtocolInterface& i, const ProtocolSettings& s,
                                                         const connection::InternalSettings& n) override {
      return Keep(ShoveProtocol::Create(i, s, n));
    }
    connection::ProtocolResult InstantiateServerProtocol(connection::ProtocolInterface& i, const ProtocolSettings& s,
                                                         const connection::InternalSettings& n) override {
      return Keep(ShoveProtocol::Create(i, s, n));
    }
    // Notes the raw pointer and passes ownership on, so captured is usable only while the core
    // keeps the protocol. A failed result leaves the slot null.
    connection::ProtocolResult Keep(connection::ProtocolResult r) {
      if (r.ok()) *slot = r.value().get();
      return r;
    }
    explicit Capture(ConnectionProtocol** s) : slot(s) {}
    ConnectionProtocol** slot;
  };

  std::shared_ptr<logging::Logger> logger;
  std::shared_ptr<InternalMetrics> metrics;
  InternalMetrics manager_metrics;
  RecordingCallbacks callbacks;
  alignas(16) unsigned char global_state[16] = {};
  ConnectionProtocol* captured = nullptr;
  Capture factory{&captured};
  // Declared after the metrics, callbacks and factory it is given, so it is destroyed before them.
  ConnectionImpl core;
  TestTransport* transport = nullptr;
  connection::ConnectionStatus status;
};

// Hands everything `from` sent to `to`, header removed, type kept.
void Pump(End& from, End& to) {
  std::vector<TestTransport::Sent> sent;
  {
    std::lock_guard<std::mutex> lock(from.transport->mutex);
    // Swapped out under the lock and delivered without it, so the mutex is not held while the
    // other side works.
    sent.swap(from.transport->sent);
  }
  for (auto& s : sent) {
    EXPECT_EQ(s.stream, 0u);
    auto parsed = ParseConnectionMessage(s.bytes);
    ASSERT_TRUE(parsed.ok());
    EXPECT_LE(s.bytes.size(), 1200u);
    // The first byte is the header to remove. Stream 7 differs on purpose from the stream 0
    // checked above, since the protocol ignores the stream of received payloads.
    to.captured->InputPayload(qsl::small_devector<std::uint8_t>(s.bytes.data() + 1, s.bytes.size() - 1), 7,
                              parsed->message.payload_type);
  }
}

TEST(ShoveProtocol, FactoryBuildsItForEitherRoleAndAsksForAnUpdateAtOnce) {
  for (bool server : {false, true}) {
    End end(server);
    ASSERT_TRUE(end.status.ok()) << end.status.message();
    ASSERT_NE(dynamic_cast<ShoveProtocol*>(end.captured), nullptr);
    ASSERT_TRUE(end.core.next_update().has_value());
    // The constructor's ScheduleUpdate(0) makes the first update due at once.
    EXPECT_LE(*end.core.next_update(), shunt::GetCurrentTimeMs());
  }
}

TEST(ShoveProtocol, RefusesAMessageOverTheLimit) {
  End end(false, 10);
  // Ten bytes are exactly the limit and still pass; eleven do not.
  EXPECT_TRUE(end.Send(Bytes(10, 1), 0));
  EXPECT_TRUE(end.core.CheckStatus().ok());
  EXPECT_FALSE(end.Send(Bytes(11, 1), 0));
  auto status = end.core.CheckStatus();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().code, ErrorCode::PAYLOAD);
  EXPECT_EQ(status.message(), "trying to send a message of size 11B which exceeds the limit of 10B");
}

TEST(ShoveProtocol, MessagesOfAllStreamsArriveInSendingOrder) {
  End a(false), b(true);
  std::int64_t now = 5000;
  // Both clocks read now by reference, so one change moves time for both ends.
  a.Protocol().set_clock([&] { return now; });
  b.Protocol().set_clock([&] { return now; });
  EXPECT_FALSE(b.captured->Receive().has_value());
  std::mt19937 rng(11);
  std::vector<Bytes> messages;
  for (int i = 0; i < 60; ++i) {
    // Every tenth message may have up to 5000 bytes. Random ones well above 1200 bytes do not
    // compress into one payload and need fragments, while those filled with q shrink to very
    // little.
    Bytes m(1 + rng() % (i % 10 == 0 ? 5000 : 300));
    for (auto& c : m) c = static_cast<std::uint8_t>(i % 3 == 0 ? 'q' : rng());
    messages.push_back(m);
    ASSERT_TRUE(a.Send(m, static_cast<std::uint64_t>(rng() % 5)));
  }
  // Sending only queues; no packet exists before the first Update.
  EXPECT_EQ(b.captured->ReceiveQueueSize(), 0u);
  // Each step advances 16 ms and carries packets both ways, so the acks of b reach a. The bound of
  // 200 steps, 3200 ms of simulated time, ends the loop if delivery stalls.
  for (int step = 0; step < 200 && b.captured->ReceiveQueueSize() < messages.size(); ++step) {
    now += 16;
    a.captured->Update();
    b.captured->Update();
    Pump(a, b);
    Pump(b, a);
  }
  ASSERT_EQ(b.captured->ReceiveQueueSize(), messages.size());
  for (const Bytes& m : messages) {
    auto got = b.captured->Receive();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(Bytes(got->begin(), got->end()), m);
  }
  EXPECT_FALSE(b.captured->Receive().has_value());
  EXPECT_TRUE(a.core.CheckStatus().ok());
  EXPECT_TRUE(b.core.CheckStatus().ok());
}

TEST(ShoveProtocol, BadPayloadDisconnectsAndLaterOnesAreStillTaken) {
  End end(false);
  // A header takes at least three bytes, so a single byte cannot hold one.
  end.captured->InputPayload(qsl::small_devector<std::uint8_t>{0x00}, 0, 0);
  auto status = end.core.CheckStatus();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().code, ErrorCode::PAYLOAD);
  EXPECT_EQ(status.message(), "failed to deserialize packet header");
  // Three header bytes without acks, then a body that yields one message: the engine still works
  // after the error.
  end.captured->InputPayload(qsl::small_devector<std::uint8_t>{0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 'x'}, 0, 0);
  EXPECT_EQ(end.captured->ReceiveQueueSize(), 1u);
}

}  // namespace
}  // namespace quendalith::shunt::protocol
