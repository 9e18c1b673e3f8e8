// What a steady stream costs the process in page faults and memory
// mappings: a worker ("ModularTcp", in-process test runtime) streams
// 256-byte updates up and takes them down, a few batches in flight as a
// busy worker does. After a warm-up, a connection in steady state must
// take nothing from the system and give nothing back per batch; where
// freed buffers went back to the system, every batch faulted its pages in
// again (some 55-85 faults per 1,000 messages, against 5-13 when kept).
//
// Counted, not timed: minor page faults of the whole process (getrusage)
// and the library's own calls that map or unmap memory. Built without
// sanitizers only: their allocators, not the library's, serve the memory.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench/counter_wait.h"
#include "bench/worker_connect.h"
#include "bench/worker_updates.h"
#include "foundations/mapped_blocks.h"
#include "quendalith/c_schema.h"
#include "quendalith/c_worker.h"
#include "tests/runtime/test_runtime.h"
#include "tests/runtime/wire_message.h"

namespace quendalith::testing {
namespace {

using namespace worker::c;  // NOLINT: the C API under test

constexpr int kBatch = 1024;
constexpr int kInFlight = 3;
constexpr int kWarmUpBatches = 30;
constexpr int kCountedBatches = 60;
constexpr std::uint32_t kComponent = 1000;
constexpr std::int64_t kEntity = 100;
const std::string kPayload(240, 'p');

// Per 1,000 messages, after the warm-up. Kept buffers need none; the
// bounds leave room for what the kernel and the threads' stacks do.
constexpr double kMaxFaultsPer1000 = 25;
constexpr double kMaxMappingCallsPer1000 = 1;

long MinorFaults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

struct Counts {
  long faults;
  std::size_t mapping_calls;
};

Counts Now() { return {MinorFaults(), mapped_blocks::MapAndUnmapCalls()}; }

class DataPathFaults : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    runtime_ = TestRuntime::Start({});
    ASSERT_NE(runtime_, nullptr);
    shunt::WorkerConfiguration configuration;
    configuration.worker_id = "faults";
    worker_ = &runtime_->AddWorker("faults", configuration);
    worker_->SetResponder([this](std::span<const std::uint8_t> message, std::vector<Bytes>&) {
      const std::string_view bytes(reinterpret_cast<const char*>(message.data()), message.size());
      if (FindField(bytes, 4)) bench::Raise(upstream_);  // a component update
      return true;
    });
    Worker_ConnectionParameters parameters = Worker_DefaultConnectionParameters();
    parameters.network.connection_type = WORKER_NETWORK_CONNECTION_TYPE_MODULAR_TCP;
    parameters.network.modular_tcp.security_type = WORKER_NETWORK_SECURITY_TYPE_INSECURE;
    parameters.built_in_metrics_report_period_millis = 0;
    if (GetParam()) parameters.network.modular_tcp.flow_control = &wide_window_;
    std::memset(&vtable_, 0, sizeof vtable_);
    parameters.default_component_vtable = &vtable_;
    connection_ = bench::ConnectDirect(runtime_->port(), parameters, "faults");
    ASSERT_NE(connection_, nullptr);
    const WireMessage data = WireMessage().Message(kComponent, WireMessage().Bytes(1, "x"));
    Deliver(2, WireMessage().Varint(1, kEntity));
    Deliver(4, WireMessage().Varint(1, kEntity).Varint(2, kComponent).Bytes(3, data.view()));
    ASSERT_TRUE(TakeOpsUpTo(WORKER_OP_TYPE_ADD_COMPONENT, 1));
  }

  void TearDown() override {
    if (connection_ != nullptr) Worker_Connection_Destroy(connection_);
  }

  void Deliver(std::uint32_t field, const WireMessage& body, bool flush = true) {
    worker_->Send(WireMessage().Message(field, body).bytes(), flush);
  }

  // Polls until `total` ops of `type` came since the connection started.
  bool TakeOpsUpTo(std::uint8_t type, long long total) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (taken_[type] < total) {
      if (std::chrono::steady_clock::now() > end) return false;
      Worker_OpList* list = Worker_Connection_GetOpList(connection_, 1);
      if (list->op_count != 0) end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      for (std::uint32_t i = 0; i < list->op_count; ++i) ++taken_[list->ops[i].op_type];
      Worker_OpList_Destroy(list);
    }
    return true;
  }

  // `batches` batches up, kInFlight of them under way; whether all came.
  bool StreamUp(int batches) {
    const int start = upstream_.load();
    for (int b = 0; b < batches; ++b) {
      bench::SendBytesUpdates(connection_, kBatch, kEntity, kComponent, kPayload);
      if (b >= kInFlight && !bench::WaitUntil(upstream_, start + (b - kInFlight + 1) * kBatch)) {
        return false;
      }
    }
    return bench::WaitUntil(upstream_, start + batches * kBatch);
  }

  // `batches` batches down, sent by a thread of the runtime's as the
  // worker polls, kInFlight ahead at most.
  bool StreamDown(int batches) {
    const WireMessage update = WireMessage().Message(
        2, WireMessage().Message(kComponent, WireMessage().Bytes(1, kPayload)));
    const std::vector<std::uint8_t> message =
        WireMessage()
            .Message(8, WireMessage().Varint(1, kEntity).Varint(2, kComponent).Bytes(3, update.view()))
            .bytes();
    const long long start = taken_[WORKER_OP_TYPE_COMPONENT_UPDATE];
    std::atomic<int> taken_batches{0};
    std::atomic<bool> stop{false};
    std::thread feeder([&] {
      for (int b = 0; b < batches && !stop.load(); ++b) {
        while (b - taken_batches.load() >= kInFlight && !stop.load()) std::this_thread::yield();
        for (int i = 0; i < kBatch; ++i) worker_->Send(message, i + 1 == kBatch);
      }
    });
    bool all = true;
    for (int b = 0; b < batches && all; ++b) {
      all = TakeOpsUpTo(WORKER_OP_TYPE_COMPONENT_UPDATE, start + (b + 1LL) * kBatch);
      taken_batches.store(b + 1);
    }
    stop.store(true);
    feeder.join();
    return all;
  }

  Worker_FlowControlParameters wide_window_{1u << 22, 1u << 22};
  Worker_ComponentVtable vtable_{};
  std::unique_ptr<TestRuntime> runtime_;
  TestRuntime::Worker* worker_ = nullptr;
  Worker_Connection* connection_ = nullptr;
  std::atomic<int> upstream_{0};
  long long taken_[256] = {};
};

void ExpectFewPer1000(const Counts& before, const Counts& after, int messages) {
  const double faults = 1000.0 * static_cast<double>(after.faults - before.faults) / messages;
  const double mappings =
      1000.0 * static_cast<double>(after.mapping_calls - before.mapping_calls) / messages;
  EXPECT_LE(faults, kMaxFaultsPer1000) << "minor page faults per 1,000 messages";
  EXPECT_LE(mappings, kMaxMappingCallsPer1000) << "map and unmap calls per 1,000 messages";
  std::printf("faults per 1,000 messages %.2f, map and unmap calls per 1,000 %.2f\n", faults,
              mappings);
}

TEST_P(DataPathFaults, StreamingUpTakesNoPagesFromTheSystemPerBatch) {
  ASSERT_TRUE(StreamUp(kWarmUpBatches));
  const Counts before = Now();
  ASSERT_TRUE(StreamUp(kCountedBatches));
  ExpectFewPer1000(before, Now(), kCountedBatches * kBatch);
}

TEST_P(DataPathFaults, StreamingDownTakesNoPagesFromTheSystemPerBatch) {
  ASSERT_TRUE(StreamDown(kWarmUpBatches));
  const Counts before = Now();
  ASSERT_TRUE(StreamDown(kCountedBatches));
  ExpectFewPer1000(before, Now(), kCountedBatches * kBatch);
}

INSTANTIATE_TEST_SUITE_P(Windows, DataPathFaults, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("FourMiBWindow")
                                             : std::string("DefaultWindow");
                         });

}  // namespace
}  // namespace quendalith::testing
