// The network layer without its writer thread: set-up results, status
// before and after the latch, the latch's log line, queue sizes, metrics
// and sends after a shutdown.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "connection/testing/network_layer.h"
#include "foundations/testing/counting_allocator.h"
#include "foundations/testing/deadline.h"
#include "foundations/callback_logsink.h"
#include "foundations/callback_scope.h"
#include "foundations/log_filter.h"

namespace quendalith::testing_stack {
namespace {

struct Recorded {
  logging::Level level;
  std::string message;
};

// A logger whose one sink keeps every record (no thread runs here).
std::shared_ptr<logging::Logger> RecordingLogger(std::vector<Recorded>* out) {
  logging::LogsinkConfigs configs;
  configs.Add(logging::LogsinkConfig(
      logging::LogFilterDefault(logging::Categories::from_bits(127), logging::Level::kDebug),
      qsl::make_unique<logging::CallbackLogsink>([out](const logging::LogData& record) {
        out->push_back({record.level, std::string(record.message)});
      })));
  return std::make_shared<logging::Logger>(std::move(configs));
}

TEST(NetworkLayer, FailedSetUpReturnsTheStacksErrorAndStartsNothing) {
  LayerOverStack s;
  s.state->connect_error = MakeError(shunt::ErrorCode::RESOLUTION, "no such host");
  auto result = s.layer->Setup(InMemoryConnector(s.state), nullptr);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().code, shunt::ErrorCode::RESOLUTION);
  EXPECT_EQ(result.error().message, "no such host");
  EXPECT_TRUE(s.layer->CheckConnectionStatus().ok());
  s.layer->StartNetworkThreads({});
  s.layer->Send(PongMessage(1, 1));
  EXPECT_EQ(s.layer->GetSendQueueSize(), 1u);
  EXPECT_TRUE(s.layer->GetMetricSamples().gauges.empty());
  s.layer.reset();
  EXPECT_EQ(s.state->sent_count(), 0u);
}

TEST(NetworkLayer, SetUpHandsOverTheConfigurationUnchanged) {
  LayerOverStack s;
  auto result = s.layer->Setup(InMemoryConnector(s.state), nullptr);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.value(), TestConfiguration());
  EXPECT_TRUE(s.layer->CheckConnectionStatus().ok());
}

TEST(NetworkLayer, FirstErrorIsKeptAndLoggedOnceAtItsLevel) {
  struct Case {
    shunt::ErrorCode code;
    logging::Level level;
    std::string line;
  };
  const Case cases[] = {
      {shunt::ErrorCode::LOCAL_SHUTDOWN, logging::Level::kInfo,
       "shutting down with code LOCAL_SHUTDOWN: first"},
      {shunt::ErrorCode::TIMEOUT, logging::Level::kError, "shutting down with code TIMEOUT: first"},
      {static_cast<shunt::ErrorCode>(40), logging::Level::kError,
       "shutting down with code UNKNOWN: first"},
  };
  for (const Case& c : cases) {
    std::vector<Recorded> records;
    LayerOverStack s;
    ASSERT_TRUE(s.layer->Setup(InMemoryConnector(s.state), RecordingLogger(&records)).ok());
    s.layer->Shutdown(c.code, "first");
    s.layer->Shutdown(shunt::ErrorCode::PAYLOAD, "second");
    const auto status = s.layer->CheckConnectionStatus();
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().code, c.code);
    EXPECT_EQ(status.error().message, "first");
    ASSERT_EQ(records.size(), 1u) << c.line;
    EXPECT_EQ(records[0].level, c.level);
    EXPECT_EQ(records[0].message, c.line);
    // The stack was asked to shut down once and reported its end.
    EXPECT_EQ(s.state->shutdown_requests(), 1);
    EXPECT_TRUE(s.state->ended());
  }
}

TEST(NetworkLayer, SendAfterShutdownNeverWaitsNeverSendsAndStillCounts) {
  LayerOverStack s(/*send_capacity=*/1);
  ASSERT_TRUE(s.SetUp());
  s.layer->Send(PongMessage(1, 1));  // fills the queue: no writer runs
  s.layer->Shutdown();
  s.layer->Send(PongMessage(2, 1));  // would wait without the shutdown
  s.layer->Flush();
  const auto samples = s.metrics.GetMetricSamples(1000);
  double fill_rate = -1;
  for (const auto& gauge : samples.gauges) {
    if (std::string(gauge.key) == "connection_send_queue_fill_rate") fill_rate = gauge.value;
  }
  EXPECT_EQ(fill_rate, 2);
  s.layer->StartNetworkThreads({});
  s.layer.reset();
  EXPECT_EQ(s.state->sent_count(), 0u);
}

// Every allocation of a thread's first send, flush or ring message fails
// once in turn: the item is queued, or the call says it was not (a throw,
// or a ring message the caller sends another way); it never vanishes
// while the connection looks healthy.
TEST(NetworkLayer, SendsWithoutMemoryAreQueuedOrRefusedNeverDropped) {
  for (int kind = 0; kind < 3; ++kind) {
    int queued = 0;
    for (int n = 1; n <= 8; ++n) {
      SCOPED_TRACE(::testing::Message() << "kind " << kind << ", failing allocation " << n);
      LayerOverStack s;
      ASSERT_TRUE(s.SetUp());
      OutgoingMessagePtr message = PongMessage(1, 1);
      bool refused = false;
      {
        testing_support::CountingAllocator allocator;
        allocator.FailAllocationNumber(n);
        try {
          if (kind == 0) s.layer->Send(std::move(message));
          if (kind == 1) s.layer->Flush();
          if (kind == 2) {
            refused = !s.layer->SendSerialized(7, 3, [](std::uint8_t* out) {
              std::fill(out, out + 3, std::uint8_t{1});
              return true;
            });
          }
        } catch (const std::bad_alloc&) {
          refused = true;
        }
      }
      ASSERT_TRUE(s.layer->CheckConnectionStatus().ok());
      EXPECT_EQ(s.layer->GetSendQueueSize(), refused ? 0u : 1u);
      queued += refused ? 0 : 1;
    }
    EXPECT_GT(queued, 0);
  }
}

TEST(NetworkLayer, QueueSizesCountItemsNotYetTaken) {
  LayerOverStack s;
  ASSERT_TRUE(s.SetUp());
  EXPECT_EQ(s.layer->GetSendQueueSize(), 0u);
  EXPECT_EQ(s.layer->GetRecvQueueSize(), 0u);
  s.layer->Send(PongMessage(1, 1));
  s.layer->Flush();
  s.state->Deliver(PingBytes(3));
  EXPECT_EQ(s.layer->GetSendQueueSize(), 2u);
  EXPECT_EQ(s.layer->GetRecvQueueSize(), 1u);
  message_pipeline::ReceivedMessage message;
  ASSERT_TRUE(s.layer->Recv(message));
  EXPECT_EQ(s.layer->GetRecvQueueSize(), 0u);
  s.layer->StartNetworkThreads({});
  ASSERT_TRUE(s.state->WaitForSent(1));
  while (s.state->flushes() == 0) std::this_thread::yield();
  EXPECT_EQ(s.layer->GetSendQueueSize(), 0u);
}

// The writer hands runs of already serialised messages to the stack in one
// call; a message still to be serialised and a flush request end a run.
// Whatever the grouping, the stack sees every message and flush in the
// order they were queued, each message with its stream id.
TEST(NetworkLayer, WriterKeepsQueueOrderAcrossBatchedRuns) {
  LayerOverStack s;
  ASSERT_TRUE(s.SetUp());
  const auto serialized = [](std::uint8_t tag, std::int64_t stream_id) {
    auto message = SerializedOutgoingMessage::Make(stream_id, 2);
    message->Bytes()[0] = 0xee;
    message->Bytes()[1] = tag;
    return OutgoingMessagePtr(std::move(message));
  };
  s.layer->Send(serialized(1, 11));
  s.layer->Send(serialized(2, 12));
  s.layer->Send(PongMessage(3, 13));
  s.layer->Send(serialized(4, 14));
  s.layer->Flush();
  s.layer->Send(serialized(5, 15));
  s.layer->Send(serialized(6, 16));
  s.Start();
  ASSERT_TRUE(s.state->WaitForSent(6));
  const auto sent = s.state->TakeSent();
  ASSERT_EQ(sent.size(), 6u);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sent[i].stream_id, static_cast<std::int64_t>(11 + i));
    if (i == 2) {
      EXPECT_EQ(PongTimestamp(sent[i].bytes), 3);
    } else {
      EXPECT_EQ(sent[i].bytes, (std::vector<std::uint8_t>{0xee, static_cast<std::uint8_t>(i + 1)}));
    }
  }
  EXPECT_EQ(s.state->flush_positions(), (std::vector<std::uint64_t>{4}));
  // Taken in one go: {1, 2}, {4}, {5, 6}; the envelope goes alone.
  EXPECT_EQ(s.state->batches(), 3u);
}

// Messages written into the sending thread's byte ring take their turn
// among heap messages and flush requests; a write that fails queues
// nothing; a ring without room refuses (the caller then sends another way)
// and takes messages again once the writer has sent what it held.
TEST(NetworkLayer, RingMessagesKeepQueueOrderAndRefuseWhenFullOrUnwritten) {
  LayerOverStack s(/*send_capacity=*/1000);
  ASSERT_TRUE(s.SetUp());
  const auto ring_send = [&](std::uint8_t tag, std::int64_t stream_id, std::size_t size = 3) {
    return s.layer->SendSerialized(stream_id, size, [&](std::uint8_t* out) {
      std::fill(out, out + size, std::uint8_t{0xdd});
      out[size - 1] = tag;
      return true;
    });
  };
  ASSERT_TRUE(ring_send(1, 11));
  s.layer->Send(PongMessage(2, 12));
  ASSERT_TRUE(ring_send(3, 13));
  s.layer->Flush();
  EXPECT_FALSE(s.layer->SendSerialized(99, 5, [](std::uint8_t*) { return false; }));
  EXPECT_EQ(s.layer->GetSendQueueSize(), 4u);
  ASSERT_TRUE(ring_send(4, 14));
  // Fill the ring with the largest items: it refuses before the queue does.
  constexpr std::size_t kBig = concurrency::producer_byte_rings::kMaxItem;
  std::size_t big = 0;
  while (ring_send(5, 15, kBig)) ++big;
  EXPECT_GT(big, 0u);
  EXPECT_LE(big, concurrency::producer_byte_rings::kRingBytes / kBig);
  EXPECT_EQ(s.layer->GetSendQueueSize(), 5 + big);
  s.Start();
  ASSERT_TRUE(s.state->WaitForSent(4 + big));
  ASSERT_TRUE(ring_send(6, 16));
  ASSERT_TRUE(s.state->WaitForSent(5 + big));
  const auto sent = s.state->TakeSent();
  ASSERT_EQ(sent.size(), 5 + big);
  EXPECT_EQ(sent[0].bytes, (std::vector<std::uint8_t>{0xdd, 0xdd, 1}));
  EXPECT_EQ(sent[0].stream_id, 11);
  EXPECT_EQ(PongTimestamp(sent[1].bytes), 2);
  EXPECT_EQ(sent[2].bytes, (std::vector<std::uint8_t>{0xdd, 0xdd, 3}));
  EXPECT_EQ(sent[3].bytes, (std::vector<std::uint8_t>{0xdd, 0xdd, 4}));
  EXPECT_EQ(sent[3].stream_id, 14);
  for (std::size_t i = 4; i < 4 + big; ++i) {
    ASSERT_EQ(sent[i].bytes.size(), kBig);
    EXPECT_EQ(sent[i].bytes.back(), 5);
    EXPECT_EQ(sent[i].stream_id, 15);
  }
  EXPECT_EQ(sent.back().bytes, (std::vector<std::uint8_t>{0xdd, 0xdd, 6}));
  EXPECT_EQ(s.state->flush_positions(), (std::vector<std::uint64_t>{3}));
}

// A thread inside a scope that is not its connection's (another
// connection's callback or thread) never waits for room: Send and Flush
// queue past the capacity, SendSerialized leaves the message to Send, and
// a scope of its own inside such a scope changes nothing. In its own
// scopes alone a send waits as before, here until the shutdown lets it go.
TEST(NetworkLayer, SendsInsideAnotherConnectionsScopesQueuePastTheCapacity) {
  LayerOverStack s(/*send_capacity=*/2);
  ASSERT_TRUE(s.SetUp());
  int other = 0;
  int pipeline = 0;
  s.layer->SetOwnScopes({s.layer.get(), &pipeline, nullptr, nullptr});
  {
    // Sends that waited here would wait for good: no writer runs.
    const testing_support::Deadline deadline("sending inside another connection's scope");
    const CallbackScope foreign(&other);
    for (int i = 0; i < 4; ++i) s.layer->Send(PongMessage(i, 1));
    s.layer->Flush();
    EXPECT_FALSE(s.layer->SendSerialized(1, 3, [](std::uint8_t*) { return true; }));
    const CallbackScope own(&pipeline);
    s.layer->Send(PongMessage(4, 1));
  }
  EXPECT_EQ(s.layer->GetSendQueueSize(), 6u);
  s.Start();
  ASSERT_TRUE(s.state->WaitForSent(5));
  const auto sent = s.state->TakeSent();
  for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(PongTimestamp(sent[i].bytes), static_cast<std::int64_t>(i));
  EXPECT_EQ(s.state->flush_positions(), (std::vector<std::uint64_t>{4}));

  LayerOverStack full(/*send_capacity=*/2);
  ASSERT_TRUE(full.SetUp());
  full.layer->SetOwnScopes({full.layer.get(), &pipeline, nullptr, nullptr});
  full.layer->Send(PongMessage(0, 1));
  full.layer->Send(PongMessage(1, 1));
  std::atomic<bool> started{false};
  std::atomic<bool> returned{false};
  std::thread own([&] {
    const CallbackScope scope(&pipeline);
    started.store(true);
    full.layer->Send(PongMessage(2, 1));
    returned.store(true);
  });
  while (!started.load()) std::this_thread::yield();
  for (int i = 0; i < 1000 && !returned.load(); ++i) std::this_thread::yield();
  EXPECT_FALSE(returned.load());
  full.layer->Shutdown();
  own.join();
  EXPECT_EQ(full.layer->GetSendQueueSize(), 2u);
}

// What a send call asks before it sends: refused only where it may not
// wait (inside another connection's scope, even with one of its own
// inside) and only once the queue holds its capacity.
TEST(NetworkLayer, SendsThatMayNotWaitAreRefusedOnceTheQueueHoldsItsCapacity) {
  LayerOverStack s(/*send_capacity=*/2);
  ASSERT_TRUE(s.SetUp());
  int other = 0;
  int pipeline = 0;
  s.layer->SetOwnScopes({s.layer.get(), &pipeline, nullptr, nullptr});
  const CallbackScope foreign(&other);
  EXPECT_FALSE(s.layer->RefusesSendPastBound());
  s.layer->Send(PongMessage(0, 1));
  EXPECT_FALSE(s.layer->RefusesSendPastBound());
  s.layer->Send(PongMessage(1, 1));
  EXPECT_TRUE(s.layer->RefusesSendPastBound());
  {
    const CallbackScope own(&pipeline);
    EXPECT_TRUE(s.layer->RefusesSendPastBound());
  }
  std::thread([&] {
    // The connection's own thread, and a thread in no scope, wait instead.
    EXPECT_FALSE(s.layer->RefusesSendPastBound());
    const CallbackScope own(&pipeline);
    EXPECT_FALSE(s.layer->RefusesSendPastBound());
  }).join();
}

TEST(NetworkLayer, UnparsableReceivedBytesAreQueuedForThePipelineToReport) {
  LayerOverStack s;
  ASSERT_TRUE(s.SetUp());
  s.state->Deliver({0xff, 0xff, 0xff});
  message_pipeline::ReceivedMessage message;
  ASSERT_TRUE(s.layer->Recv(message));
  ASSERT_NE(message.parsed, nullptr);
  EXPECT_TRUE(message.parsed->envelope->GetError().has_value());
}

// A run handed over as views queues what the same run of owned messages
// queues: the plain update decoded, anything else as its envelope.
TEST(NetworkLayer, ReceivedViewsQueueWhatOwnedMessagesQueue) {
  // Entity 5, component 1000, values {1: "ab"}, in the runtime's form.
  const std::vector<std::uint8_t> plain = {0x42, 0x10, 0x08, 0x05, 0x10, 0xE8, 0x07, 0x1A, 0x09,
                                           0x12, 0x07, 0xC2, 0x3E, 0x04, 0x0A, 0x02, 0x61, 0x62};
  const std::vector<std::vector<std::uint8_t>> run = {plain, {0xff, 0xff, 0xff}, plain};
  std::vector<std::vector<message_pipeline::ReceivedMessage>> taken(2);
  for (int views = 0; views < 2; ++views) {
    LayerOverStack s;
    ASSERT_TRUE(s.SetUp());
    if (views == 1) {
      s.state->DeliverViews(run);
    } else {
      s.state->DeliverRun(run);
    }
    for (std::size_t i = 0; i < run.size(); ++i) {
      message_pipeline::ReceivedMessage message;
      ASSERT_TRUE(s.layer->Recv(message));
      taken[views].push_back(std::move(message));
    }
    EXPECT_EQ(s.layer->GetRecvQueueSize(), 0u);
  }
  ASSERT_TRUE(taken[0][0].decoded.has_value());
  for (std::size_t i = 0; i < run.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& owned = taken[0][i];
    const auto& viewed = taken[1][i];
    ASSERT_EQ(owned.decoded.has_value(), viewed.decoded.has_value());
    if (owned.decoded) {
      EXPECT_EQ(viewed.decoded->entity_id, 5);
      EXPECT_EQ(viewed.decoded->component_id, 1000u);
      ASSERT_NE(viewed.decoded->update, nullptr);
      EXPECT_EQ(viewed.decoded->error, nullptr);
      EXPECT_EQ(viewed.parsed, nullptr);
      continue;
    }
    ASSERT_NE(viewed.parsed, nullptr);
    ASSERT_NE(owned.parsed, nullptr);
    ASSERT_NE(viewed.parsed->envelope.root(), nullptr);
    EXPECT_EQ(viewed.parsed->envelope->GetError().has_value(),
              owned.parsed->envelope->GetError().has_value());
    const auto& bytes = viewed.parsed->bytes;
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), run[i]);
  }
}

// Runs longer than the pieces queued at once, one after another, views and
// owned in turn, with other messages among the updates: every message
// arrives once, in order, decoded or as its own bytes, never carrying
// what an earlier message left behind.
TEST(NetworkLayer, ConsecutiveRunsQueueEachMessageOnceInOrder) {
  LayerOverStack s(64, 1024);
  ASSERT_TRUE(s.SetUp());
  MixedRuns sent;
  int turn = 0;
  for (const std::size_t length : {3, 70, 130, 1, 65, 17}) {
    sent.Deliver(*s.state, length, turn++ % 2 == 0);
  }
  ASSERT_EQ(s.layer->GetRecvQueueSize(), sent.all.size());
  for (std::size_t i = 0; i < sent.all.size(); ++i) {
    SCOPED_TRACE(i);
    message_pipeline::ReceivedMessage message;
    ASSERT_TRUE(s.layer->Recv(message));
    sent.ExpectNext(message);
  }
  EXPECT_EQ(s.layer->GetRecvQueueSize(), 0u);
}

// Every allocation of taking a run in fails once in turn, for each way a
// stack hands messages over: nothing is thrown onto the stack's thread
// (where nothing catches it). Either every message is queued in order, or
// the connection fails with the out-of-memory error, what was queued is
// the run's first part, and nothing the stack hands over later is taken
// (the pipeline must not skip the lost message, and must drain).
TEST(NetworkLayer, OutOfMemoryOnTheReceivePathFailsTheConnectionNotTheStacksThread) {
  // Plain updates of entity i + 1; every 7th does not parse (field 1 cut
  // short, i in its last byte), every 7th from the 6th does not decode.
  constexpr std::size_t kLength = 30;
  std::vector<std::vector<std::uint8_t>> all;
  for (std::size_t i = 0; i < kLength; ++i) {
    all.push_back(i % 7 == 3 ? std::vector<std::uint8_t>{0x0a, 0x05, static_cast<std::uint8_t>(i)}
                             : PlainUpdate(i + 1, i % 7 == 5));
  }
  for (const std::string_view form : {"run", "views", "single"}) {
    bool failed_once = false;
    for (int n = 1; n < 2000; ++n) {
      SCOPED_TRACE(::testing::Message() << form << ", failing allocation " << n);
      LayerOverStack s(64, 64);
      ASSERT_TRUE(s.SetUp());
      std::vector<qsl::small_devector<std::uint8_t>> owned;
      std::vector<std::span<const std::uint8_t>> views;
      for (const auto& bytes : all) {
        owned.emplace_back(bytes.data(), bytes.size());
        views.emplace_back(bytes.data(), bytes.size());
      }
      std::int64_t made = 0;
      {
        testing_support::CountingAllocator allocator;
        allocator.FailAllocationNumber(n);
        EXPECT_NO_THROW({
          if (form == "run") {
            s.layer->OnStackMessages(std::span(owned.data(), owned.size()));
          } else if (form == "views") {
            s.layer->OnStackViews(std::span<const std::span<const std::uint8_t>>(views));
          } else {
            for (auto& bytes : owned) s.layer->OnStackMessage(std::move(bytes));
          }
        });
        made = allocator.allocations();
      }
      const auto status = s.layer->CheckConnectionStatus();
      if (status.ok()) {
        EXPECT_EQ(s.layer->GetRecvQueueSize(), kLength);
      } else {
        const std::uint64_t before = s.layer->GetRecvQueueSize();
        s.state->DeliverViews({PlainUpdate(100)});
        s.state->Deliver(PlainUpdate(101));
        EXPECT_EQ(s.layer->GetRecvQueueSize(), before);
        failed_once = true;
        EXPECT_EQ(status.error().code, shunt::ErrorCode::PAYLOAD);
        EXPECT_EQ(status.error().message, "out of memory while receiving a message");
      }
      // Each is decoded, or (not decoded for lack of memory) its bytes.
      const std::uint64_t queued = s.layer->GetRecvQueueSize();
      std::size_t next = 0;
      for (std::uint64_t taken = 0; taken < queued; ++taken) {
        message_pipeline::ReceivedMessage message;
        ASSERT_TRUE(s.layer->Recv(message));
        std::size_t i = kLength;
        if (message.decoded) {
          i = static_cast<std::size_t>(message.decoded->entity_id - 1);
        } else {
          ASSERT_NE(message.parsed, nullptr);
          const auto& bytes = message.parsed->bytes;
          for (std::size_t j = next; j < kLength && i == kLength; ++j) {
            if (std::equal(bytes.begin(), bytes.end(), all[j].begin(), all[j].end())) i = j;
          }
        }
        ASSERT_EQ(i, next) << "message " << taken;
        ++next;
      }
      if (made < n) break;  // nothing failed: every allocation was tried
    }
    EXPECT_TRUE(failed_once);
  }
}

// Once the receive side has shut down, a run goes in while there is room
// and the rest is dropped without a wait: nothing decoded for it is kept
// (the leak check sees the rest), and later runs queue nothing stale.
TEST(NetworkLayer, RunsAfterShutdownFillTheRoomLeftAndDropTheRest) {
  LayerOverStack s(64, 4);
  ASSERT_TRUE(s.SetUp());
  s.state->DeliverViews({PlainUpdate(1), PlainUpdate(2)});
  s.layer->Shutdown(shunt::ErrorCode::REMOTE_SHUTDOWN, "gone");
  std::vector<std::vector<std::uint8_t>> run;
  for (std::uint64_t e = 3; e < 100; ++e) run.push_back(PlainUpdate(e));
  s.state->DeliverViews(run);
  s.state->DeliverRun(run);
  for (std::int64_t e = 1; e <= 4; ++e) {
    message_pipeline::ReceivedMessage message;
    ASSERT_TRUE(s.layer->Recv(message));
    ASSERT_TRUE(message.decoded.has_value());
    EXPECT_EQ(message.decoded->entity_id, e);
  }
  message_pipeline::ReceivedMessage message;
  EXPECT_FALSE(s.layer->Recv(message));
}

}  // namespace
}  // namespace quendalith::testing_stack
