// A log sink slower than the connection logs (an engine console or a
// network log can take 20 ms a line), taking every record, while the far
// end keeps sending and the host's thread sends log messages and command
// requests and polls. A slow sink may slow a call down by the lines ahead
// of it, but never make it write what other threads logged: each call on
// the host's thread writes at most its own few lines on that thread.
// Destroy costs the lines the connection's threads had in flight, not a
// backlog, and no line comes after it has returned.
//
// Counted, not timed: lines the sink got on the host's thread during one
// call, lines it got during Destroy, lines after it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "quendalith/c_worker.h"
#include "tests/runtime/test_bridge.h"
#include "tests/runtime/test_runtime.h"
#include "tests/support/end_to_end_types.h"
#include "tests/support/watchdog.h"
#include "tests/support/worker_end_to_end.h"

namespace quendalith::testing {
namespace {

using namespace worker::c;  // NOLINT: the C API under test
using std::chrono::milliseconds;

constexpr milliseconds kSinkTime{20};
constexpr milliseconds kTraffic{1500};
// Lines one send call logs on its own thread, with room to spare: a
// backlog handed over is hundreds.
constexpr int kMostOwnLinesPerCall = 3;
// Lines Destroy may see written: what each of the connection's threads
// logs while it stops and had in flight, with room to spare.
constexpr int kMostLinesDuringDestroy = 80;

struct SinkCounts {
  std::thread::id host;
  std::atomic<bool> in_call{false};
  std::atomic<int> on_host_in_call{0};
  std::atomic<bool> in_destroy{false};
  std::atomic<int> during_destroy{0};
  std::atomic<bool> destroyed{false};
  std::atomic<int> after_destroy{0};
  std::atomic<int> total{0};
};

void SlowSink(void* user_data, const Worker_LogRecord*) {
  auto& counts = *static_cast<SinkCounts*>(user_data);
  counts.total.fetch_add(1);
  if (counts.destroyed.load()) counts.after_destroy.fetch_add(1);
  if (counts.in_destroy.load()) counts.during_destroy.fetch_add(1);
  if (counts.in_call.load() && std::this_thread::get_id() == counts.host) {
    counts.on_host_in_call.fetch_add(1);
  }
  std::this_thread::sleep_for(kSinkTime);
}

class SlowLogSink : public WorkerEndToEnd,
                    public ::testing::WithParamInterface<const EndToEndType*> {
 protected:
  void StartFarEnd(const EndToEndType& type, std::uint16_t* port) {
    std::string error;
    if (!type.bridge) {
      runtime_ = TestRuntime::Start(TestRuntime::Options{}, &error);
      ASSERT_NE(runtime_, nullptr) << error;
      shunt::WorkerConfiguration configuration;
      configuration.worker_id = "slow-sink";
      configuration.worker_layers.push_back("physics");
      runtime_worker_ = &runtime_->AddWorker("tok", configuration);
      peer_ = Peer::Of(*runtime_worker_);
      *port = type.udp ? runtime_->udp_port() : runtime_->port();
      return;
    }
    TestBridge::Options options;
    if (type.bridge_transport == 0) {
      shunt::LegacyKcpSettings kcp;
      kcp.multiplex_level = 1;
      kcp.security_type = 0;
      options.kcp = kcp;
    } else {
      options.transport_type = type.bridge_transport;
    }
    options.worker_id = "slow-sink";
    bridge_ = TestBridge::Start(options, &error);
    ASSERT_NE(bridge_, nullptr) << error;
    peer_ = Peer::Of(*bridge_);
    *port = bridge_->port();
  }

  std::unique_ptr<TestRuntime> runtime_;
  std::unique_ptr<TestBridge> bridge_;
  TestRuntime::Worker* runtime_worker_ = nullptr;
};

TEST_P(SlowLogSink, CallsWriteOnlyTheirOwnLinesAndDestroyNoBacklog) {
  const EndToEndType& type = *GetParam();
  Watchdog watchdog("SlowLogSink", std::chrono::seconds(120));
  std::uint16_t port = 0;
  ASSERT_NO_FATAL_FAILURE(StartFarEnd(type, &port));

  SinkCounts counts;
  counts.host = std::this_thread::get_id();
  Worker_ConnectionParameters parameters = BaseParameters();
  UsePlainType(type, &parameters);
  parameters.enable_logging_at_startup = 1;
  Worker_LogsinkParameters sink{};
  sink.kind = WORKER_LOGSINK_TYPE_CALLBACK;
  sink.filter.categories = 0x3f;  // every category, from Debug up
  sink.filter.level = WORKER_LOG_LEVEL_DEBUG;
  sink.callback_sink.callback = &SlowSink;
  sink.callback_sink.user_data = &counts;
  parameters.logsinks = &sink;
  parameters.logsink_count = 1;
  Connect(port, "tok", "", parameters);
  ASSERT_NO_FATAL_FAILURE(AssertConnected());
  if (runtime_worker_ != nullptr) {
    ASSERT_TRUE(runtime_worker_->WaitConnected());
  } else {
    ASSERT_TRUE(bridge_->WaitReady());
  }

  int most_own_lines = 0;
  int calls = 0;
  // One call on the host's thread, counting the lines the sink got there
  // meanwhile.
  auto counted = [&](auto&& call) {
    counts.on_host_in_call.store(0);
    counts.in_call.store(true);
    call();
    counts.in_call.store(false);
    most_own_lines = std::max(most_own_lines, counts.on_host_in_call.load());
    ++calls;
  };
  const auto end = std::chrono::steady_clock::now() + kTraffic;
  for (int k = 0; std::chrono::steady_clock::now() < end; ++k) {
    // The far end keeps the connection's threads logging what they get.
    for (int i = 0; i < 4; ++i) (void)peer_.SendEnvelope(2, WireMessage().Varint(1, kEntity + k));
    const std::string text = "host " + std::to_string(k);
    Worker_LogMessage message{WORKER_LOG_LEVEL_INFO, "slow", text.c_str(), nullptr};
    counted([&] { Worker_Connection_SendLogMessage(connection_, &message); });
    Worker_CommandRequest request{};
    request.component_id = kComponent;
    request.command_index = 1;
    request.schema_type = Schema_CreateCommandRequest();
    counted([&] {
      (void)Worker_Connection_SendCommandRequest(connection_, kEntity, &request, nullptr, nullptr);
    });
    Worker_OpList* ops = Worker_Connection_GetOpList(connection_, 0);
    Worker_OpList_Destroy(ops);
  }
  EXPECT_GT(calls, 0);
  EXPECT_LE(most_own_lines, kMostOwnLinesPerCall)
      << "a call on the host's thread wrote lines other threads logged";

  counts.in_destroy.store(true);
  DestroyConnection();
  counts.in_destroy.store(false);
  counts.destroyed.store(true);
  EXPECT_LE(counts.during_destroy.load(), kMostLinesDuringDestroy)
      << "Destroy waited for a backlog to pass the sink (" << counts.total.load()
      << " lines in all)";
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(counts.after_destroy.load(), 0);
  std::printf("%s: %d calls, at most %d lines on the host's thread in one, %d during Destroy, %d in all\n",
              type.name, calls, most_own_lines, counts.during_destroy.load(), counts.total.load());
}

std::string TypeName(const ::testing::TestParamInfo<const EndToEndType*>& info) {
  return info.param->name;
}

const EndToEndType* const kTypes[] = {&kEndToEndTypes[0], &kEndToEndTypes[1], &kEndToEndTypes[2],
                                      &kEndToEndTypes[3], &kEndToEndTypes[4]};

INSTANTIATE_TEST_SUITE_P(EveryConnectionType, SlowLogSink, ::testing::ValuesIn(kTypes), TypeName);

}  // namespace
}  // namespace quendalith::testing
