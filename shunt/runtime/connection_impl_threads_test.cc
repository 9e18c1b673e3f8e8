// The core's thread rules under load: one mutex serialises every call into
// the protocol, owner callbacks run outside it (the owner calls back into
// the core from OnDataReady), and blocked senders wake on room or the end.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "shunt/runtime/connection_impl.h"
#include "shunt/runtime/testing/connection.h"

namespace quendalith::shunt::connection {
namespace {

using testing::Bytes;
using testing::CoreFixture;
using testing::TestProtocol;

TEST(ConnectionImplThreads, ConcurrentCallersNeverMeetInsideTheProtocol) {
  CoreFixture f(/*window=*/1000000);
  std::atomic<int> delivered{0};
  // The owner reads from inside OnDataReady: this deadlocks if the core
  // still held its mutex.
  f.callbacks.on_data_ready = [&] {
    while (f.core.ReceiveRaw()) delivered.fetch_add(1);
  };
  constexpr int kPerThread = 300;
  const Bytes message = {1, 2, 3};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) f.core.SendRawMessage(message, i, true);
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < kPerThread; ++i) {
      f.core.ReceivePayload(qsl::small_devector<std::uint8_t>{7}, 0, TestProtocol::kMessage);
    }
  });
  threads.emplace_back([&] {  // a reader taking runs beside the callback's single takes
    qsl::vector<qsl::small_devector<std::uint8_t>> run;
    for (int i = 0; i < kPerThread; ++i) {
      delivered.fetch_add(static_cast<int>(f.core.ReceiveRawMessages(run, 4)));
      run.clear();
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kPerThread; ++i) {
      f.protocol->interface();  // accessors need no lock
      f.core.Tick();
      f.core.Flush();
      (void)f.core.CheckStatus();
      (void)f.core.HasSentRecently();
    }
  });
  for (auto& t : threads) t.join();
  while (f.core.ReceiveRaw()) delivered.fetch_add(1);
  EXPECT_EQ(delivered.load(), kPerThread);
  std::lock_guard<std::mutex> lock(f.transport->mutex);
  EXPECT_EQ(f.transport->sent.size(), 2u * kPerThread);
}

TEST(ConnectionImplThreads, BlockedSenderProceedsWhenCreditArrives) {
  CoreFixture f(/*window=*/1);
  f.core.SendRawMessage({{1}}, 0, true);  // fills the window
  std::atomic<bool> done{false};
  std::thread sender([&] {
    f.core.SendRawMessage({{2}}, 0, true);
    done = true;
  });
  // Credit arrives until the sender got through (each wakes the waiter).
  while (!done) {
    f.core.ReceivePayload(qsl::small_devector<std::uint8_t>{}, 0, TestProtocol::kCredit);
    std::this_thread::yield();
  }
  sender.join();
  EXPECT_EQ(f.protocol->sent.size(), 2u);
}

// A batch that runs out of window part-way waits for credit and goes on
// where it stopped: every message once, in order, with its stream.
TEST(ConnectionImplThreads, BlockedBatchResumesInOrderWhenCreditArrives) {
  CoreFixture f(/*window=*/2);
  const std::vector<Bytes> bytes = {{1}, {2}, {3}, {4}, {5}};
  std::vector<RawSend> batch;
  for (std::size_t i = 0; i < bytes.size(); ++i) batch.push_back({bytes[i], 10 + i});
  std::atomic<bool> done{false};
  std::thread sender([&] {
    f.core.SendRawMessages(batch, true);
    done = true;
  });
  while (!done) {
    f.core.ReceivePayload(qsl::small_devector<std::uint8_t>{}, 0, TestProtocol::kCredit);
    std::this_thread::yield();
  }
  sender.join();
  EXPECT_EQ(f.protocol->sent, bytes);
  std::lock_guard<std::mutex> lock(f.transport->mutex);
  ASSERT_EQ(f.transport->sent.size(), bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) EXPECT_EQ(f.transport->sent[i].stream, 10 + i);
  EXPECT_EQ(CoreFixture::Sample(*f.connection_metrics, "protocol_egress_messages"), 5);
}

// A transport that holds what a deferred batch hands on until the writer
// sends it without the core's mutex, as the TCP and datagram ones do.
class DeferringTransport final : public Transport {
 public:
  const void* key() const override { return this; }
  qsl::string description() const override { return "deferring test transport"; }
  std::uint64_t payload_mtu() const override { return 1200; }
  bool is_reliable() const override { return true; }
  void Initiate() override {}
  void Cancel() override {}
  void ApplyProtocolSettings(bool, const ProtocolSettings&) override {}
  void Send(qsl::small_devector<std::uint8_t> payload, std::uint64_t) override {
    if (defer_) {
      held_.push_back(testing::ToBytes(payload));
      return;
    }
    std::lock_guard<std::mutex> lock(mutex);
    sent.push_back(testing::ToBytes(payload));
  }
  void EndBatch() override { defer_ = false; }
  void DeferBatchSends() override { defer_ = true; }
  bool TakeHeldOutput() override {
    if (held_.empty()) return false;
    taken_.swap(held_);
    return true;
  }
  void SendTakenOutput() override {
    {
      std::lock_guard<std::mutex> lock(mutex);
      sent.insert(sent.end(), taken_.begin(), taken_.end());
    }
    taken_.clear();
    if (on_sent) std::exchange(on_sent, nullptr)();
  }

  std::mutex mutex;
  std::vector<Bytes> sent;
  // Runs once, after the next taken output left (the core's mutex free).
  std::function<void()> on_sent;

 private:
  bool defer_ = false;
  std::vector<Bytes> held_;
  std::vector<Bytes> taken_;
};

// Credit that comes while the writer sends its held output, with the mutex
// let go, is not lost: the batch goes on without any further wake-up.
TEST(ConnectionImplThreads, CreditArrivingWhileHeldOutputLeavesReachesTheBlockedBatch) {
  CoreFixture f(/*window=*/1);
  auto owned = qsl::make_unique<DeferringTransport>();
  DeferringTransport* transport = owned.get();
  f.core.transport() = qsl::unique_ptr<Transport>(std::move(owned));
  // The peer answers the first payload at once, before the writer is back.
  transport->on_sent = [&] {
    f.core.ReceivePayload(qsl::small_devector<std::uint8_t>{}, 0, TestProtocol::kCredit);
  };
  const std::vector<Bytes> bytes = {{1}, {2}};
  const std::vector<RawSend> batch = {{bytes[0], 0}, {bytes[1], 0}};
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  std::thread sender([&] {
    f.core.SendRawMessages(batch, true);
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
    changed.notify_all();
  });
  {
    // Nothing else wakes the sender; should it stay asleep, the end of the
    // connection releases it (dropping the second message) so that the
    // test fails instead of hanging.
    std::unique_lock<std::mutex> lock(mutex);
    if (!changed.wait_for(lock, std::chrono::seconds(20), [&] { return done; })) {
      lock.unlock();
      f.core.OnDisconnect(MakeError(ErrorCode::LOCAL_SHUTDOWN, "closed"));
    }
  }
  sender.join();
  EXPECT_EQ(f.protocol->sent, bytes);
  std::lock_guard<std::mutex> lock(transport->mutex);
  EXPECT_EQ(transport->sent.size(), bytes.size());  // each behind its header
}

// The end of the connection while a batch waits drops the rest of it.
TEST(ConnectionImplThreads, BlockedBatchDropsTheRestWhenTheConnectionEnds) {
  CoreFixture f(/*window=*/1);
  const std::vector<Bytes> bytes = {{1}, {2}, {3}};
  const std::vector<RawSend> batch = {{bytes[0], 0}, {bytes[1], 0}, {bytes[2], 0}};
  std::thread sender([&] { f.core.SendRawMessages(batch, true); });
  f.core.RequestShutdown(MakeError(ErrorCode::LOCAL_SHUTDOWN, "closing"));
  f.core.OnDisconnect(MakeError(ErrorCode::LOCAL_SHUTDOWN, "closed"));
  sender.join();
  // The first may or may not have gone before the shutdown request.
  EXPECT_LE(f.protocol->sent.size(), 1u);
}

TEST(ConnectionImplThreads, BlockedSenderReturnsWhenTheConnectionEnds) {
  CoreFixture f(/*window=*/1);
  f.core.SendRawMessage({{1}}, 0, true);
  std::thread sender([&] { f.core.SendRawMessage({{2}}, 0, true); });
  // A shutdown request alone keeps it waiting; the end releases it. The
  // request may land before or after the sender starts waiting; either way
  // only the end lets it return.
  f.core.RequestShutdown(MakeError(ErrorCode::LOCAL_SHUTDOWN, "closing"));
  f.core.OnDisconnect(MakeError(ErrorCode::LOCAL_SHUTDOWN, "closed"));
  sender.join();
  EXPECT_EQ(f.protocol->sent.size(), 1u);  // the second message was dropped
  EXPECT_EQ(f.callbacks.disconnects, 1);
}

}  // namespace
}  // namespace quendalith::shunt::connection
