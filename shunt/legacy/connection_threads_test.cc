/*
 * Drives a client Connection from one end while the test plays its bridge on the other, so the
 * exact bytes on the wire can be checked or forged. The fixture connects both ends over the
 * in-process transport, then a configuration message goes down and a worker-ready message comes
 * back before a test exchanges its own traffic. Sends are queued, so much of this runs on one
 * thread; std::async appears where a blocking call needs the test to act meanwhile. Separate tests
 * cover the stream marking functions and LegacyClient, which wraps connecting and configuring in
 * one call. Migration tests add a second bridge on another port.
 */
#include "shunt/legacy/connection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "protocol/gen/from_worker.pbio.h"
#include "protocol/gen/to_worker.pbio.h"
#include "shunt/legacy/in_process.h"
#include "shunt/legacy/kcp.h"
#include "shunt/legacy/legacy_client.h"
#include "shunt/legacy/testing/legacy.h"
#include "shunt/legacy/stream_marks.h"
#include "shunt/negotiation/testing/diff.h"
#include "tests/runtime/wire_message.h"

namespace quendalith::shunt::legacy {
namespace {

using diff::testing::RunWithInput;
using quendalith::testing::FindField;
using quendalith::testing::WireMessage;
using shunt::testing::Bytes;
using shunt::testing::QuietLogger;

// Serves both as the component ID in an update and as the field number of the component object
// inside its state.
constexpr std::uint32_t kComponent = 54;

netcore::Address Port(std::uint16_t port) {
  return netcore::detail::LoopbackAddress(netcore::Address::Family::IPV4, port);
}

// Builds the bridge's first message: field 13 wrapping the worker settings. With diff_default
// zero, field 7 is left out altogether, so the client falls back to sending and accepting whole
// values.
Bytes Configuration(std::uint32_t diff_default = 0) {
  WireMessage configuration;
  configuration.Bytes(3, "worker");
  if (diff_default != 0) configuration.Varint(7, diff_default);
  return WireMessage().Message(13, configuration).bytes();
}

// An EntityComponentUpdate whose component object holds bytes field 1.
WireMessage ComponentUpdate(std::int64_t entity, const Bytes& value, std::uint32_t component = kComponent) {
  const std::string_view view(reinterpret_cast<const char*>(value.data()), value.size());
  // The component ID is the field number here and is repeated as field 2 of the update below; the
  // two must agree for the update to describe one component.
  const WireMessage state = WireMessage().Message(component, WireMessage().Bytes(1, view));
  return WireMessage().Varint(1, static_cast<std::uint64_t>(entity)).Varint(2, component)
      .Bytes(3, WireMessage().Message(2, state).view());
}

std::string DecodeRaw(const Bytes& bytes) { return RunWithInput("protoc --decode_raw", bytes); }

// A client session over the in-process transport and the raw listening
// transport of its bridge, which sees and forges the bytes.
class BridgeSession : public ::testing::Test {
 protected:
  // The order matters: the in-process Connect is rejected unless the port already has a listener.
  // Connect does not wait for Accept, so one thread can do both in turn.
  void SetUp() override {
    // Gives each fixture instance in the process its own port, because the in-process port table
    // is shared and lives until exit.
    static std::atomic<std::uint16_t> next_port{1000};
    port_ = next_port++;
    bridge_ = std::make_unique<transport::InProcess>(transport::InProcessParameters{}, QuietLogger());
    ASSERT_TRUE(bridge_->Listen(Port(port_)).ok());
    LegacyCommonParameters parameters;
    // Zero selects the in-process transport, which lets client_ find bridge_ through the shared
    // port table.
    parameters.transport_type = 0;
    auto created = CreateLegacyConnection(ConnectionType::kClient, parameters, QuietLogger(),
                                          metrics_, BinaryLoggerParameters{}, false);
    ASSERT_TRUE(created.ok());
    client_ = std::move(created.value());
    ASSERT_TRUE(client_->Connect(Port(port_), 100).ok());
    ASSERT_TRUE(bridge_->Accept(100).ok());
  }

  // The assertion leaves just this helper when it fails, not the calling test, which carries on.
  void BridgeSends(const Bytes& message) { ASSERT_TRUE(bridge_->Send(message.data(), message.size(), 0).ok()); }
  // Blocks until a message arrives or the queue is shut down, so call it when the client has sent
  // something. Messages queued before a shutdown are still returned; nullopt means the end was
  // reached.
  std::optional<Bytes> BridgeReceives() {
    auto message = bridge_->Recv();
    if (!message.ok()) return std::nullopt;
    return shunt::testing::ToBytes(message.value().payload);
  }
  // Configures the client; returns the worker-ready bytes the bridge got.
  Bytes Configure(std::uint32_t diff_default = 0, const char* token = nullptr) {
    // The configuration is queued before the client waits for it, so no second thread is needed.
    // The client answers with its worker-ready message before the wait returns, and that answer is
    // read last.
    BridgeSends(Configuration(diff_default));
    auto first = client_->WaitForWorkerInitialConfiguration(
        reinterpret_cast<const std::uint8_t*>(token), token ? std::strlen(token) : 0, 1000);
    EXPECT_TRUE(first.ok()) << first.message();
    if (first.ok()) {
      // The configuration is handed to the caller byte for byte, not swallowed by the session.
      EXPECT_EQ(shunt::testing::ToBytes(first.value().payload), Configuration(diff_default));
    }
    return BridgeReceives().value_or(Bytes{});
  }
  Status ClientSends(const Bytes& message, std::uint64_t stream = 0) {
    return client_->Send(message.data(), message.size(), stream);
  }
  std::uint64_t Gauge(const char* name) {
    for (const auto& sample : metrics_.GetMetricSamples(0).gauges) {
      if (std::string(sample.key) == name) return static_cast<std::uint64_t>(sample.value);
    }
    // A misspelt or unregistered name fails the test without stopping it, and the zero returned
    // then usually breaks the caller's comparison as well.
    ADD_FAILURE() << "no metric " << name;
    return 0;
  }

  std::uint16_t port_ = 0;
  InternalMetrics metrics_;
  std::unique_ptr<transport::InProcess> bridge_;
  // Declared last so that it is destroyed first: the client records into metrics_ and talks to
  // bridge_, which must both outlive it.
  qsl::unique_ptr<Connection> client_;
};

TEST_F(BridgeSession, WorkerReadyCarriesTheTokenOnlyWhenGiven) {
  const Bytes without = Configure();
  // 0x12 is field 2 with the length-delimited wire type (2 * 8 + 2 = 18), and 0x00 is its length.
  EXPECT_EQ(without, Bytes({0x12, 0x00}));
  // protoc shows an empty length-delimited field as an empty string.
  EXPECT_EQ(DecodeRaw(without), "2: \"\"\n");
}

TEST_F(BridgeSession, WorkerReadyWithATokenDecodesWithProtoc) {
  const Bytes with = Configure(0, "s3cret");
  // The token sits two levels down: worker-ready is field 2, the session is field 1 inside it, and
  // the token is field 1 of the session.
  EXPECT_EQ(DecodeRaw(with), "2 {\n  1 {\n    1: \"s3cret\"\n  }\n}\n");
}

TEST_F(BridgeSession, ReservedFieldsAreRefusedOutgoingAndNothingIsSent) {
  Configure();
  // 0x12 0x00 is an empty field 2, the worker-ready message, and 0x42 0x00 is an empty field 8,
  // which the client sends to the old bridge when it migrates. The first refusal already ends the
  // session, yet the second send still reports the same error.
  for (const Bytes& reserved : {Bytes{0x12, 0x00}, Bytes{0x42, 0x00}}) {
    auto refused = ClientSends(reserved);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code, ErrorCode::PAYLOAD);
    EXPECT_EQ(refused.message(), "outgoing message uses reserved internal field ID");
  }
  // The session shut down: the bridge sees the end, and no message.
  auto end = bridge_->Recv();
  ASSERT_FALSE(end.ok());
  EXPECT_EQ(end.error().code, ErrorCode::REMOTE_SHUTDOWN);
}

// A batch is sent as its messages one by one would be: delta-encoded in
// order (the bridge rebuilds every value whole), and it stops at the first
// message the session refuses, after the ones before it went out. Egress
// counts the bytes on the wire (the diffs, not the whole values), also for
// a batch cut short.
TEST_F(BridgeSession, SendBatchEncodesInOrderAndStopsAtTheFirstRefusal) {
  // The 2 goes into field 7 of the configuration and selects binary_v1 for the client;
  // bridge_caches below must use the same format or it could not rebuild the values.
  Configure(/*binary_v1=*/2);
  protocol::DeltaEncodingCaches bridge_caches(metrics_);
  ProtocolSettings_DeltaEncoding settings;
  settings.default_setting = ComponentDiffFormat::binary_v1;
  ASSERT_TRUE(bridge_caches.SetupAndEnable(settings).ok());
  Bytes value(300);
  // The product wraps to a byte, so at i = 37 it is 259 and 3 is stored.
  for (std::size_t i = 0; i < value.size(); ++i) value[i] = static_cast<std::uint8_t>(i * 7);
  std::vector<Bytes> wholes;
  for (int i = 0; i < 5; ++i) {
    // Changes one byte per message, at offsets 0, 5, 10, 15 and 20. The changes accumulate, so
    // each value differs from the one before it in a single place, which suits a diff.
    value[static_cast<std::size_t>(i) * 5] ^= 0x33;
    wholes.push_back(WireMessage().Message(4, ComponentUpdate(5, value)).bytes());
  }
  std::vector<RawSend> batch;
  // The messages name streams 0 to 4, but the in-process transport ignores the stream and puts
  // them in one queue, so the bridge reads them in batch order.
  for (std::size_t i = 0; i < wholes.size(); ++i) batch.push_back({wholes[i], i});
  ASSERT_TRUE(client_->SendBatch(batch).ok());
  std::size_t diffs = 0;
  std::uint64_t wire_bytes = 2;  // worker ready
  for (std::size_t i = 0; i < wholes.size(); ++i) {
    const Bytes wire = BridgeReceives().value();
    // Counted from the raw bytes, before the rebuild below makes the message larger again.
    wire_bytes += wire.size();
    pbio::lib::PbioRoot<pbio_temporary::quendalith::protocol::FromWorker> up;
    ASSERT_TRUE(up->MergeFrom(pbio::lib::ByteSpan(wire.data(), wire.size())).ok());
    diffs += up->component_update()->field_diffs_size();
    // Rebuilds the update in place from the cached state, so serializing the same object
    // afterwards must give the original whole message. Skipping or reordering one update would
    // leave the cache wrong for the next diff.
    ASSERT_TRUE(bridge_caches.receive.ProcessUpdate(*up->component_update()).ok());
    EXPECT_EQ(shunt::testing::ToBytes(up->Serialize().value()), wholes[i]) << "message " << i;
  }
  // The first of the five updates has no earlier state to differ from and goes whole, which leaves
  // four that can be diffs.
  EXPECT_GE(diffs, 4u);
  EXPECT_EQ(Gauge("connection_egress_bytes"), wire_bytes);
  // Entity 6 has not been sent before, so its update has no cached state to be encoded against and
  // reaches the wire unchanged.
  const Bytes plain = WireMessage().Message(4, ComponentUpdate(6, Bytes{1, 2, 3})).bytes();
  const Bytes reserved{0x12, 0x00};
  // The third message is valid by itself; it is there to show that nothing after the refused one
  // is sent.
  const std::vector<RawSend> refused_batch{{plain, 0}, {reserved, 0}, {plain, 0}};
  auto refused = client_->SendBatch(refused_batch);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.message(), "outgoing message uses reserved internal field ID");
  EXPECT_EQ(BridgeReceives(), plain);
  // The refused message adds nothing to egress, because it is rejected before it reaches the
  // transport.
  EXPECT_EQ(Gauge("connection_egress_bytes"), wire_bytes + plain.size());
  // The queue hands out what it still holds before it reports the end, so a failure here also
  // proves that the third message was not queued.
  auto end = bridge_->Recv();
  ASSERT_FALSE(end.ok());
  EXPECT_EQ(end.error().code, ErrorCode::REMOTE_SHUTDOWN);
}

// Bytes handed to the transport count as egress (the worker-ready message
// included, and a send the transport then refuses); only successful
// receives count as ingress.
TEST_F(BridgeSession, ByteCountersFollowTheTransport) {
  const auto gauge = [&](const char* name) { return Gauge(name); };
  Configure();
  EXPECT_EQ(gauge("connection_egress_bytes"), 2u);  // 12 00
  EXPECT_EQ(gauge("connection_ingress_bytes"), Configuration().size());
  // Encodes to four bytes, 0A 02 08 01, so the egress counter goes from 2 to 6 after the first
  // send and to 10 after the second.
  const Bytes ping_answer = WireMessage().Message(1, WireMessage().Varint(1, 1)).bytes();
  ASSERT_TRUE(ClientSends(ping_answer).ok());
  EXPECT_EQ(gauge("connection_egress_bytes"), 2u + ping_answer.size());
  // The bridge's destructor shuts both queues down, but the shared slot stays because the client
  // is still marked as connected to it. The client's next Push therefore returns false.
  bridge_.reset();  // the peer goes: the next send is refused, still counted
  (void)ClientSends(ping_answer);
  EXPECT_EQ(gauge("connection_egress_bytes"), 2u + 2 * ping_answer.size());
  // Nothing is left in the queue, so this fails and must leave the ingress counter at the size of
  // the configuration.
  EXPECT_FALSE(client_->Recv().ok());
  EXPECT_EQ(gauge("connection_ingress_bytes"), Configuration().size());
}

TEST_F(BridgeSession, UnreadableOutgoingMessageIsRefused) {
  Configure();
  const Bytes truncated{0x22, 0x05, 0x10};  // field 4 claims 5 bytes, has 1
  auto refused = ClientSends(truncated);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, ErrorCode::PAYLOAD);
  // rfind with position 0 tests for a prefix; the parser's own text after it is left open.
  EXPECT_EQ(refused.message().rfind("failed to parse outgoing message: ", 0), 0u) << refused.message();
}

TEST_F(BridgeSession, UnexpectedLastMessageFromOldBridgeIsConsumedAsAnError) {
  Configure();
  // Field 12 is the marker that ends an old bridge's stream during a migration. No migration is
  // under way here, so the client reports it as an error and does not pass it on.
  BridgeSends(WireMessage().Marker(12).bytes());
  auto received = client_->Recv();
  ASSERT_FALSE(received.ok());
  EXPECT_EQ(received.message(), "received unexpected last message from old bridge");
}

TEST_F(BridgeSession, ChannelIdReachesTheCaller) {
  Configure();
  // Field 16 carries the channel ID, appended after the ordinary message. It must still be in the
  // payload that the caller receives.
  const Bytes marked = WireMessage().Message(1, WireMessage().Varint(1, 3)).Varint(16, 7).bytes();
  BridgeSends(marked);
  auto received = client_->Recv();
  ASSERT_TRUE(received.ok());
  EXPECT_EQ(shunt::testing::ToBytes(received.value().payload), marked);
}

// Updates travel as diffs in both directions, are applied to the cached
// state and arrive whole; removing the entity purges both caches.
TEST_F(BridgeSession, DeltaSettingsHonouredBothWays) {
  // The client and bridge_caches have to agree on binary_v1, as each side decodes what the other
  // encoded.
  Configure(/*binary_v1=*/2);
  protocol::DeltaEncodingCaches bridge_caches(metrics_);
  ProtocolSettings_DeltaEncoding settings;
  settings.default_setting = ComponentDiffFormat::binary_v1;
  ASSERT_TRUE(bridge_caches.SetupAndEnable(settings).ok());
  Bytes value(400);
  for (std::size_t i = 0; i < value.size(); ++i) value[i] = static_cast<std::uint8_t>(i * 13);
  std::size_t diffs_up = 0, diffs_down = 0;
  for (int round = 0; round < 4; ++round) {
    // Flips bits in one byte per round, at offsets 0, 3, 6 and 9, and keeps the earlier changes,
    // so consecutive values differ in one place.
    value[static_cast<std::size_t>(round) * 3] ^= 0x5A;
    const Bytes whole_up = WireMessage().Message(4, ComponentUpdate(5, value)).bytes();
    ASSERT_TRUE(ClientSends(whole_up).ok());
    // What the bridge got: decode it as the bridge would.
    const Bytes wire = BridgeReceives().value();
    pbio::lib::PbioRoot<pbio_temporary::quendalith::protocol::FromWorker> up;
    ASSERT_TRUE(up->MergeFrom(pbio::lib::ByteSpan(wire.data(), wire.size())).ok());
    diffs_up += up->component_update()->field_diffs_size();
    // Turns the diff back into a whole value and updates the receiving cache, which the next
    // round's diff relies on.
    ASSERT_TRUE(bridge_caches.receive.ProcessUpdate(*up->component_update()).ok());
    EXPECT_EQ(shunt::testing::ToBytes(up->Serialize().value()), whole_up) << "round " << round;

    const Bytes whole_down = WireMessage().Message(8, ComponentUpdate(5, value)).bytes();
    pbio::lib::PbioRoot<pbio_temporary::quendalith::protocol::ToWorker> down;
    ASSERT_TRUE(down->MergeFrom(pbio::lib::ByteSpan(whole_down.data(), whole_down.size())).ok());
    // The send cache replaces the value with a diff in the message itself, so this has to come
    // before serializing. The client must then undo it to match whole_down.
    ASSERT_TRUE(bridge_caches.send.ProcessUpdate(*down->component_update()).ok());
    diffs_down += down->component_update()->field_diffs_size();
    BridgeSends(shunt::testing::ToBytes(down->Serialize().value()));
    auto received = client_->Recv();
    ASSERT_TRUE(received.ok()) << received.message();
    EXPECT_EQ(shunt::testing::ToBytes(received.value().payload), whole_down) << "round " << round;
  }
  // Of four rounds, the first has no cached state and travels whole, so at least three are
  // expected as diffs in each direction.
  EXPECT_GE(diffs_up, 3u);
  EXPECT_GE(diffs_down, 3u);
  // The caches belong to the connection's current instance. Both hold one entry because the
  // updates in both directions concerned entity 5.
  auto instance = client_->current_instance();
  EXPECT_EQ(instance->caches.receive.cached_entity_count(), 1u);
  EXPECT_EQ(instance->caches.send.cached_entity_count(), 1u);
  // Field 3 with entity 5 is the removal. The caches are purged while the client receives it, so
  // the counts are read after Recv.
  BridgeSends(WireMessage().Message(3, WireMessage().Varint(1, 5)).bytes());
  ASSERT_TRUE(client_->Recv().ok());
  EXPECT_EQ(instance->caches.receive.cached_entity_count(), 0u);
  EXPECT_EQ(instance->caches.send.cached_entity_count(), 0u);
}

TEST_F(BridgeSession, DiffsForAComponentThatShouldNotBeEncodedAreRefused) {
  Configure();  // format none everywhere
  // Field 4 of the update carries a diff, where ComponentUpdate puts a whole state in field 3.
  // Without a configured format the client has no agreed base to apply it to and must refuse it.
  const Bytes diffed = WireMessage().Message(8, WireMessage().Varint(1, 5).Varint(2, 42)
                                                    .Message(4, WireMessage().Varint(1, 1).Bytes(2, "x")))
                           .bytes();
  BridgeSends(diffed);
  auto received = client_->Recv();
  ASSERT_FALSE(received.ok());
  EXPECT_EQ(received.error().code, ErrorCode::PAYLOAD);
  EXPECT_EQ(received.message(),
            "received delta-encoded update for component ID 42 that should not be encoded");
}

TEST_F(BridgeSession, FirstMessageErrors) {
  // The first message has to carry the configuration in field 13; this one holds field 1 instead.
  BridgeSends(WireMessage().Message(1, WireMessage()).bytes());
  auto first = client_->WaitForWorkerInitialConfiguration(nullptr, 0, 1000);
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().code, ErrorCode::PAYLOAD);
  EXPECT_EQ(first.message(), "missing configuration update");
  // The failure ends the session, and the bridge reads the end directly, so no worker-ready
  // message was sent before it.
  EXPECT_EQ(bridge_->Recv().error().code, ErrorCode::REMOTE_SHUTDOWN);
}

TEST_F(BridgeSession, UnknownDiffFormatIsRefused) {
  // 9 is not a format the client accepts. It is refused while the settings are applied, not later
  // when an update arrives.
  BridgeSends(Configuration(9));
  auto first = client_->WaitForWorkerInitialConfiguration(nullptr, 0, 1000);
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.message().rfind("error applying component diff settings: ", 0), 0u)
      << first.message();
}

TEST_F(BridgeSession, SilentBridgeTimesOut) {
  // The bridge stays connected but sends nothing, so the wait runs its full 50 ms and ends as a
  // timeout and not as a shutdown.
  auto first = client_->WaitForWorkerInitialConfiguration(nullptr, 0, 50);
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().code, ErrorCode::TIMEOUT);
  EXPECT_EQ(first.message(), "timeout while waiting for initial configuration");
}

TEST_F(BridgeSession, ShutdownWakesABlockedRecv) {
  Configure();
  auto blocked = std::async(std::launch::async, [&] { return client_->Recv(); });
  // Gives the other thread time to block in Recv, so that Shutdown has a waiting call to wake.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  client_->Shutdown();
  // The error names the local side, which lets a caller tell its own shutdown from the peer
  // leaving.
  EXPECT_EQ(blocked.get().error().code, ErrorCode::LOCAL_SHUTDOWN);
}

TEST(StreamMarks, ServerInsertAppendsAChannelIdTail) {
  const Bytes ping = WireMessage().Message(1, WireMessage().Varint(1, 9)).bytes();
  auto marked = LegacyServerInsertFunction(ping.data(), ping.size(), 5);
  // The first piece is the message and the second is the tail; written one after the other they
  // form one valid message, since a protobuf field may simply be appended.
  ASSERT_EQ(marked.pointers.size(), 2u);
  const Bytes tail(marked.pointers[1], marked.pointers[1] + marked.lengths[1]);
  // Field 16 as a varint has the tag 16 * 8 = 128, encoded as 80 01, followed by the stream number
  // 5.
  EXPECT_EQ(tail, Bytes({0x80, 0x01, 0x05}));
  Bytes joined = ping;
  joined.insert(joined.end(), tail.begin(), tail.end());
  EXPECT_EQ(DecodeRaw(joined), "1 {\n  1: 9\n}\n16: 5\n");
  auto extracted = LegacyClientExtractFunction(joined.data(), joined.size());
  EXPECT_EQ(extracted.stream, 5);
  // A message already naming the stream goes as it is.
  auto same = LegacyServerInsertFunction(joined.data(), joined.size(), 5);
  EXPECT_EQ(same.pointers.size(), 1u);
  const Bytes wide = WireMessage().Varint(16, 300).bytes();
  // The client keeps the low eight bits of the channel ID: 300 - 256 = 44.
  EXPECT_EQ(LegacyClientExtractFunction(wide.data(), wide.size()).stream, 44);
  EXPECT_EQ(LegacyClientExtractFunction(nullptr, 0).stream, 0);
  // The server side does not take a stream from this same message and reports 0.
  EXPECT_EQ(LegacyServerExtractFunction(wide.data(), wide.size()).stream, 0);
}

// A worker's end marker (an empty message on stream 100) is marked on the
// wire, so the bridge tells it from an empty FromWorker.
TEST(StreamMarks, ClientEndMarkersAreExplicit) {
  auto marker = LegacyClientInsertFunction(nullptr, 0, kEndMarkerStream);
  ASSERT_EQ(marker.pointers.size(), 1u);
  const Bytes wire(marker.pointers[0], marker.pointers[0] + marker.lengths[0]);
  // The same field 16 tag as above, then 0x64, which is stream 100.
  EXPECT_EQ(wire, Bytes({0x80, 0x01, 0x64}));
  auto extracted = LegacyServerExtractFunction(wire.data(), wire.size());
  EXPECT_EQ(extracted.stream, kEndMarkerStream);
  // Extraction removes the mark again, so the reader sees an empty message whose stream says that
  // it is the end marker.
  EXPECT_EQ(extracted.lengths.at(0), 0u);
  // An ordinary empty message stays an empty message on stream 0.
  auto empty = LegacyClientInsertFunction(nullptr, 0, 3);
  // Stream 3 is not carried for an empty message: nothing is written, and the server reads it back
  // as stream 0.
  EXPECT_EQ(empty.lengths.at(0), 0u);
  EXPECT_EQ(LegacyServerExtractFunction(nullptr, 0).stream, 0);
}

TEST(LegacyClient, RefusesTransportKindsWithoutATransportBeforeBuilding) {
  InternalMetrics metrics;
  // Both values are refused when the connection is created, so a caller does not find out as late
  // as Connect.
  for (std::uint8_t kind : {4, 200}) {
    LegacyCommonParameters parameters;
    parameters.transport_type = kind;
    auto created = CreateLegacyConnection(ConnectionType::kClient, parameters, QuietLogger(), metrics,
                                          BinaryLoggerParameters{}, false);
    ASSERT_FALSE(created.ok());
    EXPECT_EQ(created.error().code, ErrorCode::INVALID_ARGUMENT);
  }
}

// A token that is present but empty is a session with an empty token; it
// used to be sent as no session at all.
TEST(LegacyClient, EmptyTokenIsSentAsASessionWithAnEmptyToken) {
  // Starts well away from the fixture's ports, which count up from 1000 in the same process-wide
  // table.
  static std::atomic<std::uint16_t> next_port{3000};
  const std::uint16_t port = next_port++;
  transport::InProcess bridge(transport::InProcessParameters{}, QuietLogger());
  ASSERT_TRUE(bridge.Listen(Port(port)).ok());
  LegacyClient client(std::make_shared<logging::Logger>(logging::LogsinkConfigs{}));
  LegacyClient::Parameters parameters;
  parameters.transport_type = 0;
  // A non-null pointer with length zero stands for a token that is present but empty; a null
  // pointer stands for no token. The pointer alone makes the difference.
  const std::uint8_t no_bytes[1] = {0};
  parameters.session_token = no_bytes;
  parameters.session_token_length = 0;
  // ConnectRaw returns after the configuration has arrived, so it runs on its own thread while
  // this one accepts and sends it. The bridge listens beforehand, otherwise the connect could be
  // rejected.
  auto connected = std::async(std::launch::async, [&] {
    return client.ConnectRaw(parameters, "", port, 10000);
  });
  ASSERT_TRUE(bridge.Accept(10000).ok());
  const Bytes configuration = Configuration();
  ASSERT_TRUE(bridge.Send(configuration.data(), configuration.size(), 0).ok());
  auto ready = bridge.Recv();
  ASSERT_TRUE(ready.ok()) << ready.message();
  const auto first = connected.get();
  ASSERT_TRUE(first.ok()) << first.message();
  // protoc shows the session holding an empty token field.
  EXPECT_EQ(DecodeRaw(shunt::testing::ToBytes(ready.value().payload)),
            "2 {\n  1 {\n    1: \"\"\n  }\n}\n");
}

// A "Kcp" bridge whose session is up but that never sends its initial
// configuration and then stops answering: the attempt fails at its
// deadline. Tearing the failed session down used to run the whole 30 s KCP
// shutdown budget after it.
TEST(LegacyClient, FailedKcpConnectEndsByItsDeadline) {
  InternalMetrics metrics;
  LegacyCommonParameters common;
  // Selects KCP, which the cast to transport::Kcp below confirms.
  common.transport_type = 3;
  common.kcp.security_type = 0;
  common.kcp.multiplex_level = 2;
  auto bridge = CreateLegacyConnection(ConnectionType::kServer, common, QuietLogger(), metrics,
                                       BinaryLoggerParameters{}, false);
  ASSERT_TRUE(bridge.ok());
  // Port 0 lets the system choose a free UDP port; local_address() then tells the client which
  // one.
  ASSERT_TRUE(bridge.value()->Listen(Port(0)).ok());
  auto* bridge_kcp =
      dynamic_cast<transport::Kcp*>(bridge.value()->current_instance()->transport.get());
  ASSERT_NE(bridge_kcp, nullptr);
  const auto address = bridge_kcp->local_address();
  ASSERT_TRUE(address.has_value());
  // Accept has to run at the same time as the client's connect, because the two sides complete the
  // KCP handshake together.
  auto accepted = std::async(std::launch::async, [&] { return bridge.value()->Accept(10000); });

  LegacyClient client(std::make_shared<logging::Logger>(logging::LogsinkConfigs{}));
  LegacyClient::Parameters parameters;
  // Copies just the shared base part, so both ends use the same transport settings while the
  // client's own parameters keep their defaults.
  static_cast<LegacyCommonParameters&>(parameters) = common;
  constexpr auto kTimeout = std::chrono::milliseconds(2000);
  const auto start = std::chrono::steady_clock::now();
  auto connected = std::async(std::launch::async, [&] {
    return client.ConnectRaw(parameters, "127.0.0.1", address->port(), kTimeout.count());
  });
  // Waiting for the accept first ensures that the session is up, so the later timeout comes from
  // the missing configuration and not from a failed handshake.
  ASSERT_TRUE(accepted.get().ok());
  // The bridge goes quiet without a word: nothing answers the worker's close.
  bridge_kcp->connection()->Stop();
  const auto first = connected.get();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().code, ErrorCode::TIMEOUT) << first.message();
  // Allows 2 s for the attempt and 10 s for slow machines. Running a 30 s shutdown budget after
  // the deadline would take about 32 s and fail.
  EXPECT_LT(elapsed, kTimeout + std::chrono::seconds(10));
  // Its own close has nobody to answer it either.
  bridge.value()->LimitShutdown(Timeout(0));
}

TEST(LegacyClient, CallsBeforeConnectingAndEmptyHost) {
  LegacyClient client(std::make_shared<logging::Logger>(logging::LogsinkConfigs{}));
  const std::uint8_t byte = 0;
  EXPECT_EQ(client.SendRaw(&byte, 1, 0).message(), "Send() called before connected");
  EXPECT_EQ(client.RecvRaw().message(), "Recv() called before connected");
  // Shutting down without a connection must return normally, and the connect below still gets as
  // far as checking its host.
  client.Shutdown();
  LegacyClient::Parameters parameters;
  parameters.transport_type = 2;
  // Transport type 2 needs a host name, whereas the in-process transport used above connects with
  // an empty one.
  auto refused = client.ConnectRaw(parameters, "", 1, 100);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.message(), "address of host to connect to must not be empty");
}

}  // namespace
}  // namespace quendalith::shunt::legacy

namespace quendalith::shunt::legacy {
namespace {

// A change_bridge message moves the session: the old bridge gets 42 00 on
// its stream, sends go to the new bridge at once, and receiving switches
// after the old bridge's last message; the caller never sees either.
TEST_F(BridgeSession, MigratesToTheNewBridge) {
  Configure(2);
  // The offset keeps the second port clear of the counters that start at 1000 and 3000: a fixture
  // on port 1000 uses 31000 here.
  const std::uint16_t new_port = static_cast<std::uint16_t>(port_ + 30000);
  transport::InProcess new_bridge(transport::InProcessParameters{}, QuietLogger());
  ASSERT_TRUE(new_bridge.Listen(Port(new_port)).ok());
  // Field 11 is the change-bridge message, with the new host in field 2 and the new port in field
  // 3.
  BridgeSends(WireMessage().Message(11, WireMessage().Bytes(2, "127.0.0.1").Varint(3, new_port)).bytes());
  // The migration runs inside Recv, which does not return until there is a message for the caller,
  // so it needs its own thread while the test plays both bridges.
  auto received = std::async(std::launch::async, [&] { return client_->Recv(); });
  ASSERT_TRUE(new_bridge.Accept(5000).ok());
  EXPECT_EQ(BridgeReceives(), Bytes({0x42, 0x00}));
  // Sent after the new bridge connected: it travels there.
  const Bytes ping_answer = WireMessage().Message(1, WireMessage().Varint(1, 1)).bytes();
  ASSERT_TRUE(ClientSends(ping_answer).ok());
  auto at_new = new_bridge.Recv();
  ASSERT_TRUE(at_new.ok());
  EXPECT_EQ(shunt::testing::ToBytes(at_new.value().payload), ping_answer);
  // The new bridge's message waits until the old bridge has finished.
  const Bytes from_new = WireMessage().Message(2, WireMessage().Varint(1, 77)).bytes();
  ASSERT_TRUE(new_bridge.Send(from_new.data(), from_new.size(), 0).ok());
  const Bytes from_old = WireMessage().Message(2, WireMessage().Varint(1, 66)).bytes();
  BridgeSends(from_old);
  // Marks the end of the old bridge's stream. Until the client reads it, messages from the new
  // bridge stay queued.
  BridgeSends(WireMessage().Marker(12).bytes());
  // The same Recv that handled the change message goes on to return this one, although from_new
  // was queued earlier.
  auto first = received.get();
  ASSERT_TRUE(first.ok()) << first.message();
  EXPECT_EQ(shunt::testing::ToBytes(first.value().payload), from_old);
  auto second = client_->Recv();
  ASSERT_TRUE(second.ok()) << second.message();
  EXPECT_EQ(shunt::testing::ToBytes(second.value().payload), from_new);
}

TEST_F(BridgeSession, FailedMigrationEndsTheSessionWithItsError) {
  Configure();
  // Nobody listens on the new port: the in-process connect is refused.
  BridgeSends(WireMessage().Message(11, WireMessage().Bytes(2, "127.0.0.1").Varint(3, 65000)).bytes());
  // Recv makes the connection to the new bridge itself, so its failure comes back from this call
  // with the transport's code and text behind a prefix.
  auto received = client_->Recv();
  ASSERT_FALSE(received.ok());
  EXPECT_EQ(received.error().code, ErrorCode::REMOTE_SHUTDOWN);
  EXPECT_EQ(received.message(), "couldn't connect to new bridge: in-process connection rejected");
  const std::uint8_t byte = 0x0A;
  // The error stays with the session: a later Send reports why the migration failed and not a
  // plain shutdown.
  EXPECT_EQ(client_->Send(&byte, 0, 0).message(),
            "couldn't connect to new bridge: in-process connection rejected");
}

TEST_F(BridgeSession, SecondChangeBridgeDuringAMigrationFails) {
  Configure();
  // Listening is enough, without an Accept, because an in-process Connect succeeds as soon as it
  // finds a listener.
  transport::InProcess new_bridge(transport::InProcessParameters{}, QuietLogger());
  const std::uint16_t new_port = static_cast<std::uint16_t>(port_ + 31000);
  ASSERT_TRUE(new_bridge.Listen(Port(new_port)).ok());
  const Bytes change = WireMessage().Message(11, WireMessage().Bytes(2, "127.0.0.1").Varint(3, new_port)).bytes();
  BridgeSends(change);
  // Both messages are queued before Recv. The first starts the migration, and as the old bridge
  // has not sent its last message, the client keeps reading there and meets the second.
  BridgeSends(change);
  auto received = client_->Recv();
  ASSERT_FALSE(received.ok());
  EXPECT_EQ(received.message(), "received change bridge message while a migration is already in progress");
}

}  // namespace
}  // namespace quendalith::shunt::legacy
