// The core's thread rules under load: one mutex serialises every call into
// the protocol, owner callbacks run outside it (the owner calls back into
// the core from OnDataReady), and blocked senders wake on room or the end.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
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

namespace quendalith::shunt::connection {

// A friend of the core.
class ConnectionLockProbe {
 public:
  // Whether another thread can take the core's mutex now; never while the
  // calling thread holds it. It tries a number of times, so that another
  // thread's short hold is not taken for the caller's.
  static bool FreeForOthers(ConnectionImpl& core) {
    bool taken = false;
    std::thread([&] {
      for (int i = 0; i < 1000 && !taken; ++i) {
        if (core.mutex_.try_lock()) {
          core.mutex_.unlock();
          taken = true;
        } else {
          std::this_thread::yield();
        }
      }
    }).join();
    return taken;
  }
};

namespace {

// The envelope lines of sent and received messages reach the user's sink
// with the connection mutex free: the sink may call the connection's
// getters. The sink counts the lines and those written under the mutex.
struct EnvelopeCase {
  const char* name;
  void (*run)(CoreFixture& f);
};

const EnvelopeCase kEnvelopeCases[] = {
    {"Send", [](CoreFixture& f) { f.core.SendRawMessage(Bytes{0x0a, 0x02, 0x08, 0x05}, 0, false); }},
    {"BlockingBatch",
     [](CoreFixture& f) {
       // A window of two: the third message waits for the credit below.
       const Bytes message = {0x0a, 0x02, 0x08, 0x05};
       const RawSend batch[] = {{message, 0}, {message, 1}, {message, 2}};
       std::thread credit([&] {
         for (int i = 0; i < 10000; ++i) {
           {
             std::lock_guard<std::mutex> lock(f.transport->mutex);
             if (f.transport->sent.size() >= 2) break;
           }
           std::this_thread::sleep_for(std::chrono::milliseconds(1));
         }
         f.core.ReceivePayload(qsl::small_devector<std::uint8_t>{}, 0, TestProtocol::kCredit);
       });
       f.core.SendRawMessages(batch, true);
       credit.join();
     }},
    {"ReceiveOne",
     [](CoreFixture& f) {
       f.core.ReceivePayload(qsl::small_devector<std::uint8_t>{0x0a, 0x00}, 0, TestProtocol::kMessage);
       EXPECT_TRUE(f.core.ReceiveRaw());
     }},
    {"ReceiveRun",
     [](CoreFixture& f) {
       for (int i = 0; i < 3; ++i) {
         f.core.ReceivePayload(qsl::small_devector<std::uint8_t>{0x0a, 0x00}, 0, TestProtocol::kMessage);
       }
       qsl::vector<qsl::small_devector<std::uint8_t>> out;
       EXPECT_EQ(f.core.ReceiveRawMessages(out, 10), 3u);
     }},
};

void PrintTo(const EnvelopeCase& c, std::ostream* out) { *out << c.name; }

class EnvelopeLogging : public ::testing::TestWithParam<EnvelopeCase> {};

TEST_P(EnvelopeLogging, LeavesTheConnectionMutexFreeForTheSink) {
  std::atomic<ConnectionImpl*> core{nullptr};
  std::atomic<int> lines{0};
  std::atomic<int> held{0};
  logging::LogsinkConfigs configs;
  configs.Add(logging::LogsinkConfig(
      logging::LogFilterDefault(logging::Categories(logging::Category::kNet), logging::Level::kInfo),
      qsl::make_unique<logging::CallbackLogsink>([&](const logging::LogData& record) {
        const logging::Categories envelope =
            logging::Categories(logging::Category::kSent) | logging::Category::kReceived;
        ConnectionImpl* watched = core.load();
        if (watched == nullptr || (record.categories & envelope).empty()) return;
        lines.fetch_add(1);
        if (!ConnectionLockProbe::FreeForOthers(*watched)) held.fetch_add(1);
      })));
  CoreFixture f(2, false, std::make_shared<logging::Logger>(std::move(configs)));
  core.store(&f.core);
  GetParam().run(f);
  EXPECT_GT(lines.load(), 0) << "no envelope line was logged";
  EXPECT_EQ(held.load(), 0) << "envelope lines logged with the mutex held, of " << lines.load();
}

INSTANTIATE_TEST_SUITE_P(Paths, EnvelopeLogging, ::testing::ValuesIn(kEnvelopeCases),
                         [](const ::testing::TestParamInfo<EnvelopeCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace quendalith::shunt::connection
