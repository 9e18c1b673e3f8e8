// The op pipeline's hot paths beside plain anchors, in one run:
//  - building and destroying an op list of 1000 component-update ops, beside
//    a vector of 1000 heap-allocated records of the same size (the cost of
//    the allocations an op list saves or spends);
//  - encoding and decoding each payload kind, beside libprotobuf parsing and
//    serialising the same bytes as an EntityComponentUpdate with unknown
//    fields (the nearest independent codec of these payloads).
// Prints ns per op and the ratios at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "entity_state.pb.h"
#include "pipeline/op_list.h"
#include "pipeline/payload_codecs.h"

namespace {

using namespace quendalith;  // NOLINT: the code under measurement
using namespace worker::c;   // NOLINT: the C API

constexpr int kOps = 1000;

Schema_ComponentUpdate* SmallUpdate() {
  Schema_ComponentUpdate* update = Schema_CreateComponentUpdate();
  Schema_Object* fields = Schema_GetComponentUpdateFields(update);
  Schema_AddInt32(fields, 1, 42);
  Schema_AddDouble(fields, 2, 1.5);
  Schema_AddComponentUpdateClearedField(update, 3);
  return update;
}

void BM_OpListOfUpdates(benchmark::State& state) {
  const Worker_ComponentVtable vtable{54, nullptr, {}, {}, {}, {}, {}, {}, {}, {},
                                      {}, {}, {}, {}, {}, {}, {}, {}};
  // The updates are made outside the timing: the list's own cost is measured.
  std::vector<Schema_ComponentUpdate*> updates(kOps);
  for (auto _ : state) {
    state.PauseTiming();
    for (auto& u : updates) u = SmallUpdate();
    state.ResumeTiming();
    auto list = message_pipeline::OpList::Create();
    for (int i = 0; i < kOps; ++i) {
      list->ComponentUpdate(i, ComponentUpdateHandle({54, 0}, &vtable, updates[i], true, nullptr));
    }
    benchmark::DoNotOptimize(list->ops().data());
    list.reset();
  }
  state.counters["ns_per_op"] = benchmark::Counter(
      static_cast<double>(kOps), benchmark::Counter::kIsIterationInvariantRate |
                                     benchmark::Counter::kInvert);
}
BENCHMARK(BM_OpListOfUpdates);

void BM_AnchorHeapRecords(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<std::unique_ptr<Worker_Op>> ops;
    for (int i = 0; i < kOps; ++i) {
      ops.push_back(std::make_unique<Worker_Op>());
      ops.back()->op.component_update.entity_id = i;
    }
    benchmark::DoNotOptimize(ops.data());
  }
  state.counters["ns_per_op"] = benchmark::Counter(
      static_cast<double>(kOps), benchmark::Counter::kIsIterationInvariantRate |
                                     benchmark::Counter::kInvert);
}
BENCHMARK(BM_AnchorHeapRecords);

PayloadBytes UpdatePayload() {
  Schema_ComponentUpdate* update = SmallUpdate();
  auto bytes = ComponentUpdateToShunt(54, *update);
  Schema_DestroyComponentUpdate(update);
  return std::move(bytes).value();
}

void BM_EncodeUpdate(benchmark::State& state) {
  Schema_ComponentUpdate* update = SmallUpdate();
  for (auto _ : state) {
    // A fresh copy per round: encoding leaves a wrapper in the root.
    state.PauseTiming();
    Schema_ComponentUpdate* copy = Schema_CopyComponentUpdate(update);
    state.ResumeTiming();
    auto bytes = ComponentUpdateToShunt(54, *copy);
    benchmark::DoNotOptimize(bytes->data());
    state.PauseTiming();
    Schema_DestroyComponentUpdate(copy);
    state.ResumeTiming();
  }
  Schema_DestroyComponentUpdate(update);
}
BENCHMARK(BM_EncodeUpdate);

void BM_DecodeUpdate(benchmark::State& state) {
  const PayloadBytes payload = UpdatePayload();
  for (auto _ : state) {
    auto update = ComponentUpdateFromShunt(54, PayloadSpan(payload.data(), payload.size()));
    benchmark::DoNotOptimize(update->get());
  }
}
BENCHMARK(BM_DecodeUpdate);

void BM_AnchorLibprotobufUpdate(benchmark::State& state) {
  const PayloadBytes payload = UpdatePayload();
  const std::string bytes(payload.begin(), payload.end());
  for (auto _ : state) {
    schema::quendalith::EntityComponentUpdate message;
    message.ParseFromString(bytes);
    benchmark::DoNotOptimize(message.SerializeAsString());
  }
}
BENCHMARK(BM_AnchorLibprotobufUpdate);

template <typename Make, typename Encode, typename Decode>
void EncodeDecode(benchmark::State& state, Make make, Encode encode, Decode decode) {
  auto* original = make();
  auto first = encode(*original);
  for (auto _ : state) {
    auto decoded = decode(PayloadSpan(first->data(), first->size()));
    auto bytes = encode(*decoded);
    benchmark::DoNotOptimize(bytes->data());
  }
}

Schema_ComponentData* SmallData() {
  Schema_ComponentData* data = Schema_CreateComponentData();
  Schema_AddInt32(Schema_GetComponentDataFields(data), 1, 42);
  Schema_AddDouble(Schema_GetComponentDataFields(data), 2, 1.5);
  return data;
}

void BM_RoundTripData(benchmark::State& state) {
  OwnedComponentData keep(SmallData());
  EncodeDecode(
      state, [&] { return keep.get(); },
      [](Schema_ComponentData& d) { return ComponentDataToShunt(54, d); },
      [](PayloadSpan p) { return std::move(ComponentDataFromShunt(54, p, false)).value(); });
}
BENCHMARK(BM_RoundTripData);

void BM_RoundTripRequest(benchmark::State& state) {
  OwnedCommandRequest keep(Schema_CreateCommandRequest());
  Schema_AddInt32(Schema_GetCommandRequestObject(keep.get()), 1, 42);
  EncodeDecode(
      state, [&] { return keep.get(); },
      [](Schema_CommandRequest& r) { return CommandRequestToShunt(54, 2, r); },
      [](PayloadSpan p) { return std::move(CommandRequestFromShunt(54, p)).value().payload; });
}
BENCHMARK(BM_RoundTripRequest);

void BM_RoundTripResponse(benchmark::State& state) {
  OwnedCommandResponse keep(Schema_CreateCommandResponse());
  Schema_AddInt32(Schema_GetCommandResponseObject(keep.get()), 1, 42);
  EncodeDecode(
      state, [&] { return keep.get(); },
      [](Schema_CommandResponse& r) { return CommandResponseToShunt(54, 2, r); },
      [](PayloadSpan p) { return std::move(CommandResponseFromShunt(54, p)).value().payload; });
}
BENCHMARK(BM_RoundTripResponse);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio("BM_OpListOfUpdates", "BM_AnchorHeapRecords",
                      "op list of 1000 updates / 1000 heap records, time ratio");
  reporter.PrintRatio("BM_DecodeUpdate", "BM_AnchorLibprotobufUpdate",
                      "update decode / libprotobuf parse+serialise, time ratio");
  reporter.PrintRatio("BM_EncodeUpdate", "BM_AnchorLibprotobufUpdate",
                      "update encode / libprotobuf parse+serialise, time ratio");
  benchmark::Shutdown();
  return 0;
}
