// The network layer's threads: the writer, the stack's callbacks, and the
// first-error latch racing with set-up, shutdowns from every side and
// destruction. Runs under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connection/testing/network_layer.h"

namespace quendalith::testing_stack {
namespace {

class FailingMessage final : public OutgoingMessage {
 public:
  Result<FromWorkerRoot> Message() && override { return MakeError("payload refused"); }
  std::int64_t StreamId() const override { return 0; }
};

TEST(NetworkLayerThreads, WriterSendsEveryMessageInOrderWithItsStreamIdAndFlushesInPlace) {
  LayerOverStack s;
  ASSERT_TRUE(s.SetUp());
  s.Start();
  for (int i = 0; i < 40; ++i) {
    s.layer->Send(PongMessage(i, 100 + i));
    if (i == 9) s.layer->Flush();
  }
  ASSERT_TRUE(s.state->WaitForSent(40));
  const auto sent = s.state->TakeSent();
  ASSERT_EQ(sent.size(), 40u);
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(PongTimestamp(sent[i].bytes), i);
    EXPECT_EQ(sent[i].stream_id, 100 + i);
  }
  // The flush came after exactly the ten messages sent before it.
  s.layer.reset();
  EXPECT_EQ(s.state->flush_positions(), std::vector<std::uint64_t>{10});
}

// Senders on two threads through a queue of two: each blocks while the
// queue is full (no writer yet), every message goes out once the writer
// runs, and each thread's messages keep their order.
TEST(NetworkLayerThreads, SendersBlockedOnAFullQueueGoOnInTheirOrderOnceTheWriterRuns) {
  LayerOverStack s(/*send_capacity=*/2);
  ASSERT_TRUE(s.SetUp());
  constexpr int kPerThread = 300;
  std::atomic<int> done{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < 2; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) s.layer->Send(PongMessage(t * 1000 + i, t));
      ++done;
    });
  }
  // Both threads wait for room: at most the capacity is queued.
  while (s.layer->GetSendQueueSize() < 2) std::this_thread::yield();
  EXPECT_EQ(done.load(), 0);
  EXPECT_LE(s.layer->GetSendQueueSize(), 2u);
  s.Start();
  for (auto& t : senders) t.join();
  ASSERT_TRUE(s.state->WaitForSent(2 * kPerThread));
  int next[2] = {0, 0};
  for (const auto& sent : s.state->TakeSent()) {
    const auto t = static_cast<int>(sent.stream_id);
    ASSERT_TRUE(t == 0 || t == 1);
    EXPECT_EQ(PongTimestamp(sent.bytes), t * 1000 + next[t]);
    ++next[t];
  }
  EXPECT_EQ(next[0], kPerThread);
  EXPECT_EQ(next[1], kPerThread);
}

TEST(NetworkLayerThreads, StackThreadMessagesReachRecvInOrderAndSurviveShutdown) {
  LayerOverStack s(64, 4);
  ASSERT_TRUE(s.SetUp());
  s.Start();
  std::thread stack([&] {
    for (int i = 0; i < 50; ++i) s.state->Deliver(PingBytes(i));
  });
  for (int i = 0; i < 50; ++i) {
    message_pipeline::ReceivedMessage message;
    ASSERT_TRUE(s.layer->Recv(message));
    EXPECT_EQ(message.parsed->envelope->ping()->timestamp(), i);
  }
  stack.join();
  // Queued messages are still received after a shutdown, then nothing.
  s.state->Deliver(PingBytes(77));
  s.layer->Shutdown(shunt::ErrorCode::PAYLOAD, "bad");
  message_pipeline::ReceivedMessage message;
  ASSERT_TRUE(s.layer->Recv(message));
  EXPECT_EQ(message.parsed->envelope->ping()->timestamp(), 77);
  EXPECT_FALSE(s.layer->Recv(message));
}

TEST(NetworkLayerThreads, ErrorLatchedDuringConnectKeepsTheLayerStoppedAndDestroyReturns) {
  for (int round = 0; round < 20; ++round) {
    LayerOverStack s(8, 8, round % 2 == 1);
    s.state->fail_during_connect = MakeError(shunt::ErrorCode::REMOTE_SHUTDOWN, "gone");
    auto configuration = s.layer->Setup(InMemoryConnector(s.state), nullptr);
    ASSERT_TRUE(configuration.ok());
    s.Start();
    const auto status = s.layer->CheckConnectionStatus();
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().code, shunt::ErrorCode::REMOTE_SHUTDOWN);
    s.layer->Send(PongMessage(1, 1));
    s.layer.reset();  // must not hang
    EXPECT_EQ(s.state->sent_count(), 0u);
  }
}

TEST(NetworkLayerThreads, RemoteEndRacingWithSetupAndStartNeverLeavesTheWriterRunning) {
  for (int round = 0; round < 30; ++round) {
    LayerOverStack s(8, 8);
    std::atomic<bool> connected{false};
    auto inner = InMemoryConnector(s.state);
    StackConnector connector = [&](NetworkStackCallbacks callbacks) {
      auto result = inner(std::move(callbacks));
      connected.store(true);
      return result;
    };
    std::thread remote([&] {
      while (!connected.load()) std::this_thread::yield();
      s.state->End(shunt::ErrorCode::TRANSPORT, "reset by peer");
    });
    ASSERT_TRUE(s.layer->Setup(std::move(connector), nullptr).ok());
    s.Start();
    s.layer->Send(PongMessage(1, 1));
    remote.join();
    const auto status = s.layer->CheckConnectionStatus();
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().code, shunt::ErrorCode::TRANSPORT);
    s.layer.reset();
  }
}

TEST(NetworkLayerThreads, ShutdownsFromEverySideKeepTheFirstErrorAndJoinOnce) {
  for (int round = 0; round < 20; ++round) {
    LayerOverStack s(16, 16, /*close_on_thread=*/true);
    ASSERT_TRUE(s.SetUp());
    s.Start();
    std::atomic<bool> go{false};
    std::thread pipeline([&] {
      while (!go.load()) std::this_thread::yield();
      s.layer->Shutdown(shunt::ErrorCode::PAYLOAD, "unreadable envelope");
    });
    std::thread remote([&] {
      while (!go.load()) std::this_thread::yield();
      s.state->End(shunt::ErrorCode::REMOTE_SHUTDOWN, "server closed");
    });
    std::thread sender([&] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < 50; ++i) s.layer->Send(PongMessage(i, i));
    });
    go.store(true);
    s.layer->Shutdown();
    pipeline.join();
    remote.join();
    sender.join();
    const auto status = s.layer->CheckConnectionStatus();
    ASSERT_FALSE(status.ok());
    const auto code = status.error().code;
    EXPECT_TRUE(code == shunt::ErrorCode::PAYLOAD || code == shunt::ErrorCode::REMOTE_SHUTDOWN ||
                code == shunt::ErrorCode::LOCAL_SHUTDOWN);
    s.layer->StopAndJoin();
    s.layer->StopAndJoin();
    EXPECT_EQ(s.layer->CheckConnectionStatus().error().code, code);
    s.layer.reset();
    EXPECT_LE(s.state->shutdown_requests(), 3);
  }
}

TEST(NetworkLayerThreads, DestroyReleasesAStackThreadBlockedOnAFullReceiveQueue) {
  LayerOverStack s(8, 1, /*close_on_thread=*/true);
  ASSERT_TRUE(s.SetUp());
  s.Start();
  std::atomic<int> delivered{0};
  std::thread stack([&] {
    for (int i = 0; i < 3; ++i) {
      s.state->Deliver(PingBytes(i));
      delivered.fetch_add(1);
    }
  });
  while (delivered.load() < 1) std::this_thread::yield();
  s.layer->StopAndJoin();
  stack.join();
  EXPECT_EQ(delivered.load(), 3);
  s.layer.reset();
}

TEST(NetworkLayerThreads, AMessageThatCannotBeBuiltLatchesInvalidArgumentAndStopsSending) {
  LayerOverStack s;
  ASSERT_TRUE(s.SetUp());
  s.layer->Send(PongMessage(1, 1));
  s.layer->Send(qsl::make_unique<FailingMessage>());
  s.layer->Send(PongMessage(2, 1));
  s.Start();
  ASSERT_TRUE(s.state->WaitForSent(1));
  while (s.layer->CheckConnectionStatus().ok()) std::this_thread::yield();
  const auto status = s.layer->CheckConnectionStatus();
  EXPECT_EQ(status.error().code, shunt::ErrorCode::INVALID_ARGUMENT);
  EXPECT_EQ(status.error().message, "payload refused");
  s.layer.reset();
  const auto sent = s.state->TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(PongTimestamp(sent[0].bytes), 1);
}

// Records the thread that destroys it.
class DestroyRecorder final : public OutgoingMessage {
 public:
  DestroyRecorder(std::mutex& mutex, std::vector<std::thread::id>& threads)
      : mutex_(mutex), threads_(threads) {}
  ~DestroyRecorder() override {
    std::lock_guard lock(mutex_);
    threads_.push_back(std::this_thread::get_id());
  }
  Result<FromWorkerRoot> Message() && override { return FromWorkerRoot(); }
  std::int64_t StreamId() const override { return 0; }

 private:
  std::mutex& mutex_;
  std::vector<std::thread::id>& threads_;
};

TEST(NetworkLayerThreads, MessagesTakenWithAFailingOneAreDestroyedUnsentOnTheUsersThread) {
  std::mutex mutex;
  std::vector<std::thread::id> threads;
  LayerOverStack s;
  ASSERT_TRUE(s.SetUp());
  // Queued before the writer starts: it takes them all in one go.
  s.layer->Send(PongMessage(1, 1));
  s.layer->Send(qsl::make_unique<FailingMessage>());
  for (int i = 0; i < 5; ++i) s.layer->Send(qsl::make_unique<DestroyRecorder>(mutex, threads));
  s.Start();
  while (s.layer->CheckConnectionStatus().ok()) std::this_thread::yield();
  s.layer->StopAndJoin();
  s.layer->DropQueuedMessages();
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(threads.size(), 5u);
    for (const auto& id : threads) EXPECT_EQ(id, std::this_thread::get_id());
  }
  s.layer.reset();
  EXPECT_EQ(s.state->TakeSent().size(), 1u);
}

// A run handed over in one call is queued in order, each message as it
// would have been alone: a plain update decoded, an envelope parsed, bytes
// that do not parse kept for the pipeline to report. The run may be longer
// than the queue: it goes in as the consumer makes room.
TEST(NetworkLayerThreads, RunOfReceivedMessagesIsQueuedInOrderAsEachAlone) {
  LayerOverStack s(64, 4);
  ASSERT_TRUE(s.SetUp());
  // Envelope field 8: entity 100, component 1000, an empty update.
  const std::vector<std::uint8_t> update = {0x42, 0x07, 0x08, 0x64, 0x10, 0xe8, 0x07, 0x1a, 0x00};
  std::vector<std::vector<std::uint8_t>> run = {PingBytes(1), update, {0xff, 0xff, 0xff}};
  for (int i = 2; i <= 6; ++i) run.push_back(PingBytes(i));
  std::thread deliver([&] { s.state->DeliverRun(run); });
  std::vector<message_pipeline::ReceivedMessage> received;
  while (received.size() < run.size()) {
    message_pipeline::ReceivedMessage batch[3];
    const std::size_t count = s.layer->RecvBatch(batch);
    ASSERT_GT(count, 0u);
    for (std::size_t i = 0; i < count; ++i) received.push_back(std::move(batch[i]));
  }
  deliver.join();
  EXPECT_EQ(s.layer->GetRecvQueueSize(), 0u);
  ASSERT_EQ(received.size(), run.size());
  EXPECT_EQ(received[0].parsed->envelope->ping()->timestamp(), 1);
  ASSERT_TRUE(received[1].decoded.has_value());
  EXPECT_EQ(received[1].decoded->entity_id, 100);
  EXPECT_EQ(received[1].decoded->component_id, 1000u);
  EXPECT_NE(received[1].decoded->update, nullptr);
  EXPECT_TRUE(received[2].parsed->envelope->GetError().has_value());
  for (std::size_t i = 3; i < received.size(); ++i) {
    EXPECT_EQ(received[i].parsed->envelope->ping()->timestamp(), static_cast<std::int64_t>(i - 1));
  }
  const auto samples = s.metrics.GetMetricSamples(1000);
  double fill_rate = -1;
  for (const auto& gauge : samples.gauges) {
    if (std::string(gauge.key) == "connection_receive_queue_fill_rate") fill_rate = gauge.value;
  }
  EXPECT_EQ(fill_rate, static_cast<double>(run.size()));
}

TEST(NetworkLayerThreads, LongRunsArriveWholeAndInOrderWhateverPiecesTheyAreHandedOnIn) {
  // Runs longer than any piece, into a queue both empty (pieces for a
  // waiting pipeline) and full (pieces wait for room), read in batches
  // of every size.
  constexpr int kRuns = 3;
  constexpr int kPerRun = 150;
  LayerOverStack s(64, 100);
  ASSERT_TRUE(s.SetUp());
  std::thread deliver([&] {
    for (int r = 0; r < kRuns; ++r) {
      std::vector<std::vector<std::uint8_t>> run;
      for (int i = 1; i <= kPerRun; ++i) run.push_back(PingBytes(r * kPerRun + i));
      s.state->DeliverRun(run);
    }
  });
  std::int64_t next = 1;
  bool in_order = true;
  std::size_t batch_size = 1;
  while (next <= kRuns * kPerRun) {
    std::vector<message_pipeline::ReceivedMessage> batch(batch_size);
    const std::size_t count = s.layer->RecvBatch(batch);
    ASSERT_GT(count, 0u);
    for (std::size_t i = 0; i < count; ++i) {
      in_order = in_order && batch[i].parsed->envelope->ping()->timestamp() == next;
      ++next;
    }
    batch_size = batch_size % 70 + 7;
  }
  deliver.join();
  EXPECT_TRUE(in_order);
  EXPECT_EQ(next, kRuns * kPerRun + 1);
  EXPECT_EQ(s.layer->GetRecvQueueSize(), 0u);
}

TEST(NetworkLayerThreads, RunsDecodedAlongsideTheHelperArriveOnceInOrder) {
  // With the layer's threads started, every other piece of a long run is
  // decoded by the helper: rounds of runs of many lengths, views and owned
  // in turn, read by a pipeline that takes batches of every size.
  LayerOverStack s(64, 256);
  ASSERT_TRUE(s.SetUp());
  s.Start();
  MixedRuns sent;
  constexpr int kRounds = 30;
  const std::size_t lengths[] = {3, 70, 130, 1, 65, 17, 300, 24};
  // The deliverer's record of what it sent is read only after it ends: the
  // check below re-creates the same sequence.
  std::thread deliver([&] {
    int turn = 0;
    for (int round = 0; round < kRounds; ++round) {
      for (const std::size_t length : lengths) sent.Deliver(*s.state, length, turn++ % 2 == 0);
    }
  });
  std::size_t total = 0;
  for (const std::size_t length : lengths) total += length;
  total *= kRounds;
  std::vector<message_pipeline::ReceivedMessage> received;
  received.reserve(total);
  std::size_t batch_size = 1;
  while (received.size() < total) {
    std::vector<message_pipeline::ReceivedMessage> batch(batch_size);
    const std::size_t count = s.layer->RecvBatch(batch);
    ASSERT_GT(count, 0u);
    for (std::size_t i = 0; i < count; ++i) received.push_back(std::move(batch[i]));
    batch_size = batch_size % 90 + 11;
  }
  deliver.join();
  EXPECT_EQ(s.layer->GetRecvQueueSize(), 0u);
  for (std::size_t i = 0; i < received.size(); ++i) {
    SCOPED_TRACE(i);
    sent.ExpectNext(received[i]);
    if (::testing::Test::HasFailure()) break;
  }
}

TEST(NetworkLayerThreads, DestroyWhileLongRunsAreDecodedReleasesTheStackThread) {
  // The stack's thread blocks on a full queue with a helper's piece
  // pending; destroying the layer stops both and nothing leaks.
  for (int attempt = 0; attempt < 5; ++attempt) {
    LayerOverStack s(64, 16);
    ASSERT_TRUE(s.SetUp());
    s.Start();
    MixedRuns sent;
    std::atomic<bool> delivered{false};
    std::thread deliver([&] {
      for (int round = 0; round < 20; ++round) sent.Deliver(*s.state, 200, round % 2 == 0);
      delivered.store(true);
    });
    message_pipeline::ReceivedMessage batch[8];
    for (int i = 0; i < attempt * 3; ++i) (void)s.layer->RecvBatch(batch);
    s.layer.reset();
    deliver.join();
    EXPECT_TRUE(delivered.load());
  }
}

}  // namespace
}  // namespace quendalith::testing_stack
