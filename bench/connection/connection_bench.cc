// The connection's hot paths over the in-memory stack, in one run:
//  - an empty Worker_Connection_GetOpList poll (timeout 0, nothing pending),
//    op list destroyed; no anchor: nothing independent does the same work;
//  - 1000 Worker_Connection_SendComponentUpdate calls, each with a fresh
//    schema update of one int32 field, until the writer thread has handed
//    every serialised envelope to the stack (per call), beside libprotobuf
//    building the same FromWorker envelope with its payload and serialising
//    it, 1000 times on one thread (what the send path must do at least);
//  - 1024 received component updates of 256 bytes, handed over by a stack
//    thread in runs of 249 views (a 64 KiB batch each, as the TCP stack
//    hands them), until the user's thread has taken all 1024 ops: the
//    decoding on the stack's thread and its helper, the pipeline thread and
//    the polls, without sockets. No anchor: it is for comparing builds.
// Every row runs three times, all in random order; the ratio of the medians
// (wall, and the CPU time of every thread of ours against the anchor's one)
// is printed at the end.
#include <benchmark/benchmark.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/ratio_reporter.h"
#include "connection/testing/in_memory_stack.h"
#include "connection/worker_connection.h"
#include "from_worker.pb.h"
#include "tests/runtime/wire_message.h"

namespace {

using namespace quendalith;  // NOLINT: the code under measurement
using namespace worker::c;   // NOLINT: the C API

constexpr int kCalls = 1000;
constexpr std::uint32_t kComponent = 54;

struct BenchConnection {
  BenchConnection() : state(std::make_shared<testing_stack::InMemoryStackState>()) {
    state->keep_bytes = false;
    state->configuration.worker_id = "bench";
    vtable.component_id = kComponent;
    Worker_ConnectionParameters parameters = Worker_DefaultConnectionParameters();
    parameters.component_vtable_count = 1;
    parameters.component_vtables = &vtable;
    parameters.built_in_metrics_report_period_millis = 0;
    connection = CreateConnection(parameters, testing_stack::InMemoryConnector(state));
  }
  ~BenchConnection() { Worker_Connection_Destroy(connection); }

  Worker_ComponentVtable vtable{};
  std::shared_ptr<testing_stack::InMemoryStackState> state;
  Worker_Connection* connection;
};

void BM_EmptyGetOpList(benchmark::State& state) {
  BenchConnection c;
  // The initial configuration's ops go first.
  Worker_OpList_Destroy(Worker_Connection_GetOpList(c.connection, 100));
  for (auto _ : state) {
    Worker_OpList* ops = Worker_Connection_GetOpList(c.connection, 0);
    benchmark::DoNotOptimize(ops->op_count);
    Worker_OpList_Destroy(ops);
  }
}
BENCHMARK(BM_EmptyGetOpList);

void BM_SendComponentUpdates1000(benchmark::State& state) {
  BenchConnection c;
  const Worker_UpdateParameters no_loopback{WORKER_COMPONENT_UPDATE_LOOPBACK_NONE};
  std::uint64_t sent = 0;
  for (auto _ : state) {
    for (int i = 0; i < kCalls; ++i) {
      Worker_ComponentUpdate update{nullptr, kComponent, Schema_CreateComponentUpdate(), nullptr};
      Schema_AddInt32(Schema_GetComponentUpdateFields(update.schema_type), 1, i);
      Worker_Connection_SendComponentUpdate(c.connection, 7, &update, &no_loopback);
    }
    sent += kCalls;
    c.state->WaitForSent(sent);
  }
  state.SetItemsProcessed(state.iterations() * kCalls);
}
BENCHMARK(BM_SendComponentUpdates1000)->UseRealTime()->MeasureProcessCPUTime();

// EntityComponentUpdate {2: entity_state {54: {1: value}}}, as the library
// encodes an update of one int32 field.
std::string UpdatePayload(int value) {
  std::string inner;
  {
    google::protobuf::io::StringOutputStream stream(&inner);
    google::protobuf::io::CodedOutputStream out(&stream);
    out.WriteTag(8);  // field 1, varint
    out.WriteVarint32(static_cast<std::uint32_t>(value));
  }
  std::string component;
  {
    google::protobuf::io::StringOutputStream stream(&component);
    google::protobuf::io::CodedOutputStream out(&stream);
    out.WriteTag((kComponent << 3) | 2);
    out.WriteVarint32(static_cast<std::uint32_t>(inner.size()));
    out.WriteString(inner);
  }
  std::string payload;
  google::protobuf::io::StringOutputStream stream(&payload);
  google::protobuf::io::CodedOutputStream out(&stream);
  out.WriteTag((2 << 3) | 2);
  out.WriteVarint32(static_cast<std::uint32_t>(component.size()));
  out.WriteString(component);
  out.Trim();
  return payload;
}

void BM_AnchorLibprotobufEnvelopes1000(benchmark::State& state) {
  std::string bytes;
  for (auto _ : state) {
    for (int i = 0; i < kCalls; ++i) {
      quendalith::protocol::FromWorker envelope;
      auto* update = envelope.mutable_component_update();
      update->set_entity_id(7);
      update->set_component_id(kComponent);
      update->set_entity_component_update(UpdatePayload(i));
      update->set_authority_epoch(0);
      envelope.SerializeToString(&bytes);
      benchmark::DoNotOptimize(bytes.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * kCalls);
}
BENCHMARK(BM_AnchorLibprotobufEnvelopes1000);

using quendalith::testing::WireMessage;

constexpr int kReceived = 1024;
constexpr std::size_t kRunLength = 249;
constexpr std::int64_t kEntity = 100;

// Runs of received messages, each a vector of message bytes.
using Runs = std::vector<std::vector<std::vector<std::uint8_t>>>;

// A stack thread that hands `runs` over on request, waiting awake between
// requests as a busy stack's thread does.
class StackFeeder {
 public:
  StackFeeder(testing_stack::InMemoryStackState& stack, Runs runs)
      : stack_(stack), runs_(std::move(runs)), thread_([this] { Run(); }) {}
  ~StackFeeder() {
    stop_.store(true);
    thread_.join();
  }
  void Feed() { asked_.fetch_add(1); }

 private:
  void Run() {
    while (!stop_.load()) {
      if (done_ == asked_.load()) {
        std::this_thread::yield();
        continue;
      }
      for (const auto& run : runs_) stack_.DeliverViews(run);
      ++done_;
    }
  }

  testing_stack::InMemoryStackState& stack_;
  const Runs runs_;
  std::atomic<int> asked_{0};
  int done_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;  // last: starts once the rest is set
};

void BM_ReceiveComponentUpdates1024(benchmark::State& state) {
  BenchConnection c;
  const std::string payload(240, 'p');
  const auto envelope = [](std::uint32_t field, const WireMessage& body) {
    return WireMessage().Message(field, body).bytes();
  };
  // The entity and component the updates are about.
  const WireMessage data = WireMessage().Message(kComponent, WireMessage().Bytes(1, "x"));
  c.state->Deliver(envelope(2, WireMessage().Varint(1, kEntity)));
  c.state->Deliver(
      envelope(4, WireMessage().Varint(1, kEntity).Varint(2, kComponent).Bytes(3, data.view())));
  const WireMessage update =
      WireMessage().Message(2, WireMessage().Message(kComponent, WireMessage().Bytes(1, payload)));
  const std::vector<std::uint8_t> message = envelope(
      8, WireMessage().Varint(1, kEntity).Varint(2, kComponent).Bytes(3, update.view()));
  Runs runs;
  for (int left = kReceived; left > 0; left -= static_cast<int>(kRunLength)) {
    runs.emplace_back(std::min<std::size_t>(kRunLength, static_cast<std::size_t>(left)), message);
  }
  long long updates = 0;
  long long wanted = 0;
  const auto take_until = [&](long long total) {
    while (updates < total) {
      Worker_OpList* ops = Worker_Connection_GetOpList(c.connection, 1);
      for (std::uint32_t i = 0; i < ops->op_count; ++i) {
        updates += ops->ops[i].op_type == WORKER_OP_TYPE_COMPONENT_UPDATE;
      }
      const bool ended = ops->op_count == 1 && ops->ops[0].op_type == WORKER_OP_TYPE_DISCONNECT;
      Worker_OpList_Destroy(ops);
      if (ended) return false;
    }
    return true;
  };
  StackFeeder feeder(*c.state, std::move(runs));
  for (auto _ : state) {
    feeder.Feed();
    wanted += kReceived;
    if (!take_until(wanted)) return state.SkipWithError("disconnected");
  }
  state.SetItemsProcessed(state.iterations() * kReceived);
}
BENCHMARK(BM_ReceiveComponentUpdates1024)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return quendalith::bench::RunWithRatios(
      argc, argv,
      {
          {"BM_SendComponentUpdates1000/process_time/real_time", "BM_AnchorLibprotobufEnvelopes1000",
           "SendComponentUpdate through the in-memory stack vs libprotobuf envelope "
           "(time per update), wall"},
          {"BM_SendComponentUpdates1000/process_time/real_time#cpu",
           "BM_AnchorLibprotobufEnvelopes1000#cpu",
           "SendComponentUpdate through the in-memory stack vs libprotobuf envelope "
           "(time per update), CPU of the whole process against the anchor's one thread"},
      },
      3);
}
