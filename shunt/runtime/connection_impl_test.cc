/*
 * Drives one connection core at a time through a fixture that puts a scripted protocol, a
 * recording transport, counting callbacks and two sets of metrics around it. Outgoing messages go
 * through the core into the test protocol and come out as recorded transport payloads; incoming
 * payloads are fed in by hand and taken out again as messages. Time moves only where a test
 * schedules an update and then ticks. The test bodies start no threads, so a blocking send must
 * find room in the window or a connection that has already stopped. Stopping and ending cannot be
 * undone, so a test that needs a live connection again builds another fixture.
 */
#include "shunt/runtime/connection_impl.h"

#include <gtest/gtest.h>

#include <functional>

#include "shunt/negotiation/testing/binary_logger.h"
#include "shunt/runtime/testing/connection.h"

namespace quendalith::shunt::connection {
namespace {

using testing::Bytes;
using testing::CoreFixture;
using testing::TestProtocol;

// The byte counts below rest on its length of three: sent alone, it makes a payload of four bytes,
// one of them the connection header.
const Bytes kMessage = {0x0a, 0x01, 0x02};

TEST(ConnectionImpl, SendsThroughTheProtocolWithTheHeaderInFrontAndCounts) {
  CoreFixture f;
  f.core.SendRawMessage(kMessage, 42, false);
  ASSERT_EQ(f.protocol->sent.size(), 1u);
  ASSERT_EQ(f.transport->sent.size(), 1u);
  EXPECT_EQ(f.transport->sent[0].bytes, (Bytes{0x34, 0x0a, 0x01, 0x02}));
  EXPECT_EQ(f.transport->sent[0].stream, 42u);
  // Asking also clears the flag, so the second call, with no payload sent in between, has to say
  // no.
  EXPECT_TRUE(f.core.HasSentRecently());
  EXPECT_FALSE(f.core.HasSentRecently());

  EXPECT_EQ(CoreFixture::Sample(*f.connection_metrics, "protocol_egress_messages"), 1);
  EXPECT_EQ(CoreFixture::Sample(*f.connection_metrics, "protocol_egress_payloads"), 1);
  // Egress bytes are counted with the connection header: 1 + 3 = 4.
  EXPECT_EQ(CoreFixture::Sample(*f.connection_metrics, "protocol_egress_bytes"), 4);
  EXPECT_EQ(CoreFixture::Sample(f.manager_metrics, "connection_egress_messages"), 1);
  // Manager counters land in the manager's metrics only.
  EXPECT_EQ(CoreFixture::Sample(*f.connection_metrics, "connection_egress_messages"), -1);
}

// Messages the protocol holds are counted when the payload that carries
// them goes to the transport, all with one add.
TEST(ConnectionImpl, CountsHeldMessagesWithTheirPayload) {
  // The window counts messages. Ten leaves room for the four sent here; with fewer than four
  // places a blocking send would wait, and nothing in this test would make room for it.
  CoreFixture f(/*window=*/10);
  f.protocol->hold = true;
  const std::vector<RawSend> batch(3, RawSend{kMessage, 0});
  f.core.SendRawMessages(batch, true);
  f.core.SendRawMessage(kMessage, 0, true);
  EXPECT_TRUE(f.transport->sent.empty());
  // The messages have been offered but no payload has left, so the core still keeps them in its
  // uncounted total. Both metrics read 0 until the flush.
  EXPECT_EQ(CoreFixture::Sample(*f.connection_metrics, "protocol_egress_messages"), 0);
  EXPECT_EQ(CoreFixture::Sample(f.manager_metrics, "connection_egress_messages"), 0);

  f.core.Flush();
  ASSERT_EQ(f.transport->sent.size(), 1u);
  // Three from the batch and one sent singly arrive in one add, beside a single payload.
  EXPECT_EQ(CoreFixture::Sample(*f.connection_metrics, "protocol_egress_messages"), 4);
  EXPECT_EQ(CoreFixture::Sample(*f.connection_metrics, "protocol_egress_payloads"), 1);
  EXPECT_EQ(CoreFixture::Sample(f.manager_metrics, "connection_egress_messages"), 4);
}

// Payloads are counted together per call, and whichever call sent them,
// the counts are in place when it returns.
TEST(ConnectionImpl, CountsEveryCallsPayloadsBeforeItReturns) {
  // Each case acts on a fresh fixture, so the expected numbers are totals from zero. They are read
  // straight after the call returns, which catches a send scope that leaves its payloads
  // uncounted.
  struct Case {
    const char* name;
    std::function<void(CoreFixture&)> act;
    double payloads;
    double bytes;
  };
  const Case cases[] = {
      {"a run of messages",
       [](CoreFixture& f) {
         // Nothing is held, so each message becomes its own payload: 3 payloads of 1 + 3 bytes
         // make 12.
         const std::vector<RawSend> batch(3, RawSend{kMessage, 0});
         f.core.SendRawMessages(batch, true);
       },
       3, 12},
      {"a flush of held messages",
       [](CoreFixture& f) {
         // Held messages leave together behind one header when flushed: 1 + 2 * 3 = 7 bytes in one
         // payload.
         f.protocol->hold = true;
         const std::vector<RawSend> batch(2, RawSend{kMessage, 0});
         f.core.SendRawMessages(batch, true);
         f.core.Flush();
       },
       1, 7},
      {"an update",
       [](CoreFixture& f) {
         // The protocol sends from inside its own update, so these payloads are counted by the
         // scope around the tick and not by a send call. Two payloads of 1 + 2 bytes make 6.
         f.protocol->on_update = [](TestProtocol& p) {
           for (int i = 0; i < 2; ++i) {
             p.interface().SendPayload(qsl::small_devector<std::uint8_t>{1, 2}, 3, 0);
           }
         };
         // Without a deadline that has passed, the tick would not run the update and nothing would
         // be sent.
         f.protocol->interface().ScheduleUpdate(0);
         f.core.Tick();
       },
       2, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CoreFixture f(/*window=*/10);
    c.act(f);
    EXPECT_EQ(CoreFixture::Sample(*f.connection_metrics, "protocol_egress_payloads"), c.payloads);
    EXPECT_EQ(CoreFixture::Sample(*f.connection_metrics, "protocol_egress_bytes"), c.bytes);
  }
}

// The protocol log holds, after the clock pairing, each message offered,
// each message taken and each flush, in call order, with the direction of
// travel from the connection's role; messages dropped after a shutdown
// request are not recorded.
TEST(ConnectionImpl, RecordsMessagesAndFlushesInTheProtocolLog) {
  namespace wire = ::pbio_temporary::quendalith::replay;
  using replay::testing::ParsedEntry;
  for (const bool server : {false, true}) {
    SCOPED_TRACE(server ? "server" : "client");
    replay::testing::TempDirectory directory;
    // The log stays off unless the prefix and both limits are given, so all three are set here.
    const BinaryLoggerParameters parameters{qsl::string(directory.prefix()), 2, 1 << 20};
    {
      // The inner scope ends the core's life before the file is read. Reading while the core still
      // exists could miss entries its writer has not written yet.
      CoreFixture f(2, server, nullptr, parameters);
      f.core.SendRawMessage(kMessage, 42, false);
      f.core.ReceivePayload(qsl::small_devector<std::uint8_t>{7, 8, 9}, 0, TestProtocol::kMessage);
      ASSERT_TRUE(f.core.ReceiveRaw());
      f.core.Flush();
      f.core.RequestShutdown(MakeError(ErrorCode::LOCAL_SHUTDOWN, "done"));
      f.core.SendRawMessage(kMessage, 43, false);
    }  // the log's writer has written everything once the core is gone
    const auto records =
        replay::testing::SplitRecords(replay::testing::ReadFile(directory.prefix() + "0.log"));
    // One clock pairing, one sent message, one received message and one flush. The message on
    // stream 43 comes after the shutdown request and must not add a fifth record.
    ASSERT_EQ(records.size(), 4u);
    const auto to_peer = server ? wire::SERVER_TO_CLIENT : wire::CLIENT_TO_SERVER;
    const auto from_peer = server ? wire::CLIENT_TO_SERVER : wire::SERVER_TO_CLIENT;
    ParsedEntry sent(records[1]);
    ASSERT_TRUE(sent->has_sent());
    // The log takes the message as it was offered, so the connection header is absent here
    // although the transport sees it.
    EXPECT_EQ(sent.payload(), std::string(kMessage.begin(), kMessage.end()));
    EXPECT_EQ(sent->sent()->raw()->stream(), 42u);
    EXPECT_EQ(sent->sent()->raw()->raw_message_type(), to_peer);
    ParsedEntry received(records[2]);
    ASSERT_TRUE(received->has_received());
    EXPECT_EQ(received.payload(), std::string("\x07\x08\x09"));
    EXPECT_EQ(received->received()->raw()->raw_message_type(), from_peer);
    EXPECT_TRUE(ParsedEntry(records[3])->has_flush_requested());
  }
}

// An incomplete message still counts as a payload with its bytes, but raises neither the callback
// nor the message counter until a later payload completes one.
TEST(ConnectionImpl, ReceivedPayloadSignalsDataOnlyWhenAMessageCompletes) {
  CoreFixture f;
  f.core.ReceivePayload(qsl::small_devector<std::uint8_t>{1, 2}, 0, TestProtocol::kPartial);
  EXPECT_EQ(f.callbacks.data_ready, 0);
  f.core.ReceivePayload(qsl::small_devector<std::uint8_t>{7, 8, 9}, 0, TestProtocol::kMessage);
  EXPECT_EQ(f.callbacks.data_ready, 1);
  auto got = f.core.ReceiveRaw();
  ASSERT_TRUE(got);
  EXPECT_EQ(testing::ToBytes(*got), (Bytes{7, 8, 9}));
  EXPECT_FALSE(f.core.ReceiveRaw());
  EXPECT_EQ(CoreFixture::Sample(*f.connection_metrics, "protocol_ingress_payloads"), 2);
  // The bytes of both payloads, 2 + 3. The header was removed before the core got them, so unlike
  // egress it is not in the count.
  EXPECT_EQ(CoreFixture::Sample(*f.connection_metrics, "protocol_ingress_bytes"), 5);
  EXPECT_EQ(CoreFixture::Sample(*f.connection_metrics, "protocol_ingress_messages"), 1);
  EXPECT_EQ(CoreFixture::Sample(f.manager_metrics, "connection_ingress_messages"), 1);
}

// A run taken at once is what repeated single takes would return, in
// order, bounded by `max`, appended after what `out` already holds, and
// counted as many messages; a stopped connection yields none.
TEST(ConnectionImpl, TakesRunsOfMessagesInOrderAndCountsEach) {
  CoreFixture f;
  for (std::uint8_t i = 1; i <= 5; ++i) {
    f.core.ReceivePayload(qsl::small_devector<std::uint8_t>{i, i}, 0, TestProtocol::kMessage);
  }
  qsl::vector<qsl::small_devector<std::uint8_t>> out;
  // An entry already in the output shows that runs are appended: it must still be at index 0 at
  // the end, with the five messages at 1 to 5.
  out.push_back(qsl::small_devector<std::uint8_t>{0});
  // A maximum of 0 means take none, not take without limit. The five messages are then split by
  // the next calls into 3 and the remaining 2.
  EXPECT_EQ(f.core.ReceiveRawMessages(out, 0), 0u);
  EXPECT_EQ(f.core.ReceiveRawMessages(out, 3), 3u);
  EXPECT_EQ(f.core.ReceiveRawMessages(out, 100), 2u);
  EXPECT_EQ(f.core.ReceiveRawMessages(out, 100), 0u);
  ASSERT_EQ(out.size(), 6u);
  EXPECT_EQ(testing::ToBytes(out[0]), (Bytes{0}));
  for (std::uint8_t i = 1; i <= 5; ++i) EXPECT_EQ(testing::ToBytes(out[i]), (Bytes{i, i}));
  EXPECT_EQ(CoreFixture::Sample(*f.connection_metrics, "protocol_ingress_messages"), 5);
  EXPECT_EQ(CoreFixture::Sample(f.manager_metrics, "connection_ingress_messages"), 5);

  // Put straight into the protocol so that a message is waiting when the connection stops. The
  // zero below therefore comes from the stop and not from an empty queue.
  f.protocol->AddReceived({9});
  f.core.RequestShutdown(MakeError(ErrorCode::LOCAL_SHUTDOWN, "connection shut down locally"));
  EXPECT_EQ(f.core.ReceiveRawMessages(out, 100), 0u);
  EXPECT_EQ(out.size(), 6u);
}

// A protocol that keeps no views says so and gives nothing away: the
// message stays for ReceiveRaw.
TEST(ConnectionImpl, ViewsOfAProtocolWithoutThemAreRefused) {
  CoreFixture f;
  f.core.ReceivePayload(qsl::small_devector<std::uint8_t>{4, 2}, 0, TestProtocol::kMessage);
  qsl::vector<std::span<const std::uint8_t>> views;
  EXPECT_FALSE(f.core.ReceiveRawViews(views, 10));
  EXPECT_TRUE(views.empty());
  // Releasing when no views were handed out must be harmless and must not disturb the message
  // still queued in the protocol.
  f.core.ReleaseViews();
  auto got = f.core.ReceiveRaw();
  ASSERT_TRUE(got);
  EXPECT_EQ(testing::ToBytes(*got), (Bytes{4, 2}));
}

// One deadline is kept, the earliest asked for, and running the update uses it up. Scheduling a
// later one while an earlier one is pending changes nothing.
TEST(ConnectionImpl, UpdatesRunOnceTheEarliestDeadlinePassed) {
  CoreFixture f;
  ProtocolInterface& pi = f.protocol->interface();
  f.core.Tick();
  EXPECT_EQ(f.protocol->updates, 0);  // nothing scheduled

  pi.ScheduleUpdate(1000000);
  f.core.Tick();
  EXPECT_EQ(f.protocol->updates, 0);  // before the deadline
  const auto far = f.core.next_update();
  pi.ScheduleUpdate(0);  // the earlier deadline wins
  EXPECT_LT(*f.core.next_update(), *far);
  pi.ScheduleUpdate(2000000);  // a later one does not replace it
  EXPECT_LT(*f.core.next_update(), *far);
  f.core.Tick();
  // Three requests were made, but they shared one deadline, so a single update runs and nothing
  // stays pending.
  EXPECT_EQ(f.protocol->updates, 1);
  EXPECT_FALSE(f.core.next_update());
  f.core.Tick();
  EXPECT_EQ(f.protocol->updates, 1);

  // An update that schedules the next one leaves it pending.
  f.protocol->on_update = [](TestProtocol& p) {
    p.interface().ScheduleUpdate(0);
    p.AddReceived({1});
  };
  pi.ScheduleUpdate(0);
  f.core.Tick();
  EXPECT_EQ(f.protocol->updates, 2);
  // The deadline set during the update has to survive it. If the tick cleared the pending deadline
  // after the update returned, this request would be lost and the protocol's timer would stop.
  EXPECT_TRUE(f.core.next_update());
  EXPECT_EQ(f.callbacks.data_ready, 1);  // the update completed a message
}

TEST(ConnectionImpl, FirstShutdownErrorStaysAndStopsTraffic) {
  CoreFixture f;
  // Added behind the core's back, so no callback fires for it. That keeps the data-ready count at
  // 0 for the check further down.
  f.protocol->AddReceived({1, 2});
  EXPECT_TRUE(f.core.CheckStatus().ok());
  f.core.RequestShutdown(MakeError(ErrorCode::LOCAL_SHUTDOWN, "connection shut down locally"));
  f.core.RequestShutdown(MakeError(ErrorCode::TIMEOUT, "later"));
  f.protocol->interface().Disconnect(MakeError(ErrorCode::PAYLOAD, "protocol later"));
  ConnectionStatus status = f.core.CheckStatus();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().code, ErrorCode::LOCAL_SHUTDOWN);
  EXPECT_EQ(status.message(), "connection shut down locally");
  EXPECT_FALSE(f.core.ReceiveRaw());  // even though the protocol holds one
  // Sent as blocking on purpose: a stopped connection must return before it offers the message or
  // waits for room.
  f.core.SendRawMessage(kMessage, 1, true);  // dropped, does not block
  EXPECT_TRUE(f.protocol->sent.empty());
  f.core.ReceivePayload(qsl::small_devector<std::uint8_t>{1}, 0, TestProtocol::kMessage);
  EXPECT_EQ(f.callbacks.data_ready, 0);
  // Stopped is not ended: the protocol can still flush payloads out.
  f.core.Flush();
  EXPECT_EQ(f.protocol->flushes, 1);
  f.protocol->interface().SendPayload(qsl::small_devector<std::uint8_t>{9}, 1, 0);
  EXPECT_EQ(f.transport->sent.size(), 1u);
}

TEST(ConnectionImpl, ProtocolDisconnectBecomesTheStatus) {
  CoreFixture f;
  f.protocol->interface().Disconnect(MakeError(ErrorCode::PAYLOAD, "message too large"));
  ASSERT_FALSE(f.core.CheckStatus().ok());
  EXPECT_EQ(f.core.CheckStatus().error().code, ErrorCode::PAYLOAD);
  f.core.RequestShutdown(MakeError(ErrorCode::LOCAL_SHUTDOWN, "x"));
  // The latch works in both directions: a protocol's disconnect that came first is not replaced by
  // a later shutdown request from the owner.
  EXPECT_EQ(f.core.CheckStatus().message(), "message too large");
}

// A batch is the same as its messages sent one by one: order, streams,
// bytes on the transport and counters; a batch of none does nothing.
TEST(ConnectionImpl, BatchSendsLikeItsMessagesOneByOne) {
  const std::vector<Bytes> bytes = {{0x0a, 1}, {0x0b}, {0x0c, 2, 3}};
  CoreFixture single(/*window=*/10);
  // The streams are 0, 7 and 14 and the lengths differ, so a swapped order or a stream given to
  // the wrong message would show in the comparison.
  for (std::size_t i = 0; i < bytes.size(); ++i) single.core.SendRawMessage(bytes[i], 7 * i, true);
  CoreFixture batched(/*window=*/10);
  batched.core.SendRawMessages({}, true);
  EXPECT_TRUE(batched.transport->sent.empty());
  std::vector<RawSend> batch;
  for (std::size_t i = 0; i < bytes.size(); ++i) batch.push_back({bytes[i], 7 * i});
  batched.core.SendRawMessages(batch, true);

  EXPECT_EQ(batched.protocol->sent, single.protocol->sent);
  ASSERT_EQ(batched.transport->sent.size(), single.transport->sent.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    EXPECT_EQ(batched.transport->sent[i].bytes, single.transport->sent[i].bytes);
    EXPECT_EQ(batched.transport->sent[i].stream, single.transport->sent[i].stream);
  }
  for (const char* key : {"protocol_egress_messages", "protocol_egress_payloads"}) {
    EXPECT_EQ(CoreFixture::Sample(*batched.connection_metrics, key), 3) << key;
  }
  EXPECT_EQ(CoreFixture::Sample(batched.manager_metrics, "connection_egress_messages"), 3);
}

// Without room part-way through a non-blocking batch the connection shuts
// down, and what follows is dropped.
TEST(ConnectionImpl, NonBlockingBatchIntoAFullWindowShutsDownAndDropsTheRest) {
  CoreFixture f(/*window=*/2);
  const std::vector<Bytes> bytes = {{1}, {2}, {3}, {4}};
  std::vector<RawSend> batch;
  for (const Bytes& b : bytes) batch.push_back({b, 0});
  f.core.SendRawMessages(batch, false);
  // The first two messages fill the window, the third finds no room and shuts the connection down,
  // and the fourth is dropped because of that shutdown.
  EXPECT_EQ(f.protocol->sent, (std::vector<Bytes>{{1}, {2}}));
  ASSERT_FALSE(f.core.CheckStatus().ok());
  EXPECT_EQ(f.core.CheckStatus().error().code, ErrorCode::TRANSPORT);
  f.core.SendRawMessages(batch, false);
  EXPECT_EQ(f.protocol->sent.size(), 2u);
}

TEST(ConnectionImpl, NonBlockingSendIntoAFullWindowShutsDown) {
  for (bool server : {false, true}) {
    CoreFixture f(/*window=*/1, server);
    f.core.SendRawMessage(kMessage, 0, false);
    EXPECT_TRUE(f.core.CheckStatus().ok());
    f.core.SendRawMessage(kMessage, 0, false);
    ConnectionStatus status = f.core.CheckStatus();
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().code, ErrorCode::TRANSPORT);
    // The text names the receiving side, which is the opposite of the connection's own role: a
    // server reports that it could not send to the client.
    EXPECT_EQ(status.message(),
              server ? "non-blocking attempt to send message to client with no available space "
                       "in receive window, terminating"
                     : "non-blocking attempt to send message to server with no available space "
                       "in receive window, terminating");
    EXPECT_EQ(f.factory.last_was_server, server);
  }
}

TEST(ConnectionImpl, OwnerHearsOfTheEndOnce) {
  CoreFixture f;
  WorkerConfiguration config;
  config.worker_id = "w1";
  f.core.OnConnectionSuccess(config);
  EXPECT_EQ(f.callbacks.successes, 1);
  EXPECT_EQ(f.callbacks.worker_id, "w1");
  // The success call carries only the configuration. The core adds the shard id it was given
  // earlier.
  EXPECT_EQ(f.callbacks.last_shard, 5u);

  // The first end reported wins, whatever its kind. The repeated disconnect, the late failure and
  // the late success must all leave the owner's counts and the last error as they were.
  f.core.OnDisconnect(MakeError(ErrorCode::REMOTE_SHUTDOWN, "gone"));
  f.core.OnDisconnect(MakeError(ErrorCode::REMOTE_SHUTDOWN, "again"));
  f.core.OnConnectionFailure(MakeError(ErrorCode::TIMEOUT, "late"));
  f.core.OnConnectionSuccess(config);
  EXPECT_EQ(f.callbacks.disconnects, 1);
  EXPECT_EQ(f.callbacks.failures, 0);
  EXPECT_EQ(f.callbacks.successes, 1);
  EXPECT_EQ(f.callbacks.last_error, "gone");
  EXPECT_EQ(CoreFixture::Sample(f.manager_metrics, "connection_disconnects"), 1);
  // Ended: payloads are dropped.
  f.protocol->interface().SendPayload(qsl::small_devector<std::uint8_t>{9}, 1, 0);
  EXPECT_TRUE(f.transport->sent.empty());

  // A second core is needed because the first has ended for good. Here the failure comes first and
  // must silence a success that follows it.
  CoreFixture g;
  g.core.OnConnectionFailure(MakeError(ErrorCode::TIMEOUT, "negotiation timed out"));
  g.core.OnConnectionSuccess(config);
  EXPECT_EQ(g.callbacks.failures, 1);
  EXPECT_EQ(g.callbacks.successes, 0);
}

TEST(ConnectionImpl, FactoryErrorComesBackUnchangedAndKeepsTheProtocol) {
  CoreFixture f;
  TestProtocol* first = f.protocol;
  f.factory.fail_with = MakeError(ErrorCode::INVALID_ARGUMENT, "no protocol group");
  ConnectionStatus r = f.core.InstantiateProtocol(f.factory, testing::NoSettings(),
                                                  testing::NoInternalSettings());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, ErrorCode::INVALID_ARGUMENT);
  EXPECT_EQ(r.message(), "no protocol group");
  // A message sent after the failed attempt must still reach the first protocol, which shows that
  // the core replaces its protocol only once the factory has succeeded.
  f.core.SendRawMessage(kMessage, 0, false);
  EXPECT_EQ(first->sent.size(), 1u);
}

TEST(ConnectionImpl, LogsShutdownsAtTheLevelOfTheirCause) {
  using logging::Level;
  struct Case {
    ErrorCode code;
    Level level;
  };
  // The level follows who caused the end: a local request is ordinary, a remote one is a warning,
  // and other causes such as a timeout are errors.
  const Case cases[] = {{ErrorCode::LOCAL_SHUTDOWN, Level::kInfo},
                        {ErrorCode::REMOTE_SHUTDOWN, Level::kWarn},
                        {ErrorCode::TIMEOUT, Level::kError},
                        {ErrorCode::TRANSPORT, Level::kError}};
  for (const Case& c : cases) {
    testing::CapturedLines captured;
    CoreFixture f(2, false, captured.MakeLogger());
    f.core.RequestShutdown(MakeError(c.code, "why"));
    EXPECT_TRUE(captured.Has(c.level, "shutdown requested: why"));
  }
  testing::CapturedLines captured;
  CoreFixture f(2, false, captured.MakeLogger());
  f.protocol->interface().Disconnect(MakeError(ErrorCode::PAYLOAD, "too big"));
  f.protocol->interface().Disconnect(MakeError(ErrorCode::PAYLOAD, "again"));
  EXPECT_TRUE(captured.Has(Level::kError, "protocol disconnected: too big"));
  // Only the disconnect that sets the status is logged. A protocol that repeats itself adds no
  // further line.
  EXPECT_FALSE(captured.Has(Level::kError, "protocol disconnected: again"));
  // The settings line is written before the protocol is built.
  bool settings_line = false;
  for (const auto& line : captured.lines) {
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    // The settings that follow the line break are left open.
    settings_line |= line.text.rfind("instantiating protocol with negotiated settings:\n", 0) == 0;
  }
  EXPECT_TRUE(settings_line);
}

TEST(ConnectionImpl, LogsEnvelopesBothWaysWhenAsked) {
  testing::CapturedLines captured;
  CoreFixture f(2, false, captured.MakeLogger());
  // A FromWorker with a pong (field 1, timestamp 5) and garbage that does
  // not parse: both are still sent.
  f.core.SendRawMessage(Bytes{0x0a, 0x02, 0x08, 0x05}, 0, false);
  f.core.ReceivePayload(qsl::small_devector<std::uint8_t>{}, 0, TestProtocol::kCredit);
  // The second byte announces five bytes of content and none follow, so parsing fails. The text is
  // for the log only and must not decide whether the message is sent.
  f.core.SendRawMessage(Bytes{0x0a, 0x05}, 0, false);
  EXPECT_EQ(f.transport->sent.size(), 2u);
  int sent_lines = 0;
  for (const auto& line : captured.lines) {
    if (line.categories == (logging::Categories(logging::Category::kSent) | logging::Category::kNet)) {
      ++sent_lines;
    }
  }
  // One line for each message sent, so the one that cannot be parsed is logged as well and not
  // skipped.
  EXPECT_EQ(sent_lines, 2);
}

TEST(ConnectionImpl, PayloadMtuLeavesRoomForTheHeader) {
  CoreFixture f;
  // The protocol has to be told the size that is left after the connection header. If it filled
  // the transport's whole limit, the header put in front would push the payload over it.
  EXPECT_EQ(f.protocol->interface().payload_mtu(), 1199u);
  EXPECT_FALSE(f.protocol->interface().is_server());
}

}  // namespace
}  // namespace quendalith::shunt::connection
