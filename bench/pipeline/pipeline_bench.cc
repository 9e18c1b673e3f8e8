// The op pipeline's hot paths beside plain anchors, in one run:
//  - building and destroying an op list of 1000 component-update ops, beside
//    a vector of 1000 heap records that each own their update (both destroy
//    the updates; only the holding differs);
//  - received envelopes of 100 component updates through the pipeline into
//    an op list and destroyed, beside libprotobuf parsing the same envelope
//    and each update's payload (ops per second on one thread);
//  - encoding and decoding each payload kind, beside libprotobuf serialising
//    and parsing the same bytes as an EntityComponentUpdate with unknown
//    fields (the nearest independent codec of these payloads): decoding
//    against parsing, encoding against serialising; the anchor doing both
//    at once is kept as a second, labelled line.
// Prints ns per op and the ratios at the end.
// Every row runs three times, all in random order, so that ours and the
// anchor's runs alternate; the ratios printed at the end are of the medians.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "entity_state.pb.h"
#include "foundations/api_logger.h"
#include "foundations/internal_metrics.h"
#include "pipeline/command_handler.h"
#include "pipeline/message_pipeline.h"
#include "pipeline/op_list.h"
#include "pipeline/outgoing_message.h"
#include "pipeline/payload_codecs.h"
#include "from_worker.pb.h"
#include "to_worker.pb.h"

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
  // One heap record per op that owns its update: the plain way to hold them.
  struct Record {
    Worker_Op op{};
    OwnedComponentUpdate update;
  };
  std::vector<Schema_ComponentUpdate*> updates(kOps);
  for (auto _ : state) {
    state.PauseTiming();
    for (auto& u : updates) u = SmallUpdate();
    state.ResumeTiming();
    std::vector<std::unique_ptr<Record>> ops;
    for (int i = 0; i < kOps; ++i) {
      ops.push_back(std::make_unique<Record>());
      ops.back()->op.op.component_update.entity_id = i;
      ops.back()->update.reset(updates[i]);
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
  // Encoding leaves a wrapper in the update's root: each round encodes a
  // batch of fresh copies, made outside the timing.
  Schema_ComponentUpdate* update = SmallUpdate();
  std::vector<Schema_ComponentUpdate*> copies(kOps);
  for (auto _ : state) {
    state.PauseTiming();
    for (auto& copy : copies) copy = Schema_CopyComponentUpdate(update);
    state.ResumeTiming();
    for (Schema_ComponentUpdate* copy : copies) {
      auto bytes = ComponentUpdateToShunt(54, *copy);
      benchmark::DoNotOptimize(bytes->data());
    }
    state.PauseTiming();
    for (Schema_ComponentUpdate* copy : copies) Schema_DestroyComponentUpdate(copy);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kOps);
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

// Each half of that alone: decoding is set against parsing, encoding against
// serialising a message libprotobuf already holds.
void BM_AnchorLibprotobufParseUpdate(benchmark::State& state) {
  const PayloadBytes payload = UpdatePayload();
  const std::string bytes(payload.begin(), payload.end());
  for (auto _ : state) {
    schema::quendalith::EntityComponentUpdate message;
    benchmark::DoNotOptimize(message.ParseFromString(bytes));
  }
}
BENCHMARK(BM_AnchorLibprotobufParseUpdate);

void BM_AnchorLibprotobufSerializeUpdate(benchmark::State& state) {
  const PayloadBytes payload = UpdatePayload();
  schema::quendalith::EntityComponentUpdate message;
  message.ParseFromString(std::string(payload.begin(), payload.end()));
  for (auto _ : state) benchmark::DoNotOptimize(message.SerializeAsString());
}
BENCHMARK(BM_AnchorLibprotobufSerializeUpdate);

// A send call's envelope bytes for a flat update (one 240-byte bytes field,
// the shape of the end-to-end benchmark) and for one with a cleared field,
// which takes the general conversion; beside libprotobuf serialising the
// same envelope from a message it already holds.
Schema_ComponentUpdate* BytesUpdate(bool with_cleared) {
  static const std::string kPayload(240, 'p');
  Schema_ComponentUpdate* update = Schema_CreateComponentUpdate();
  Schema_AddBytes(Schema_GetComponentUpdateFields(update), 1,
                  reinterpret_cast<const std::uint8_t*>(kPayload.data()),
                  static_cast<std::uint32_t>(kPayload.size()));
  if (with_cleared) Schema_AddComponentUpdateClearedField(update, 3);
  return update;
}

void BM_UpdateEnvelopeBytes(benchmark::State& state) {
  const Worker_ComponentVtable vtable{};
  ComponentUpdateHandle handle({54, 0}, &vtable, BytesUpdate(state.range(0) != 0), true, nullptr);
  for (auto _ : state) {
    OutgoingMessagePtr message = SerializeComponentUpdateNow(100, 54, handle);
    benchmark::DoNotOptimize(message->SerializedBytes().data());
  }
}
BENCHMARK(BM_UpdateEnvelopeBytes)->Arg(0)->Arg(1);

void BM_AnchorLibprotobufUpdateEnvelope(benchmark::State& state) {
  quendalith::protocol::FromWorker envelope;
  auto* update = envelope.mutable_component_update();
  update->set_entity_id(100);
  update->set_component_id(54);
  Schema_ComponentUpdate* schema = BytesUpdate(false);
  const PayloadBytes payload = ComponentUpdateToShunt(54, *schema).value();
  Schema_DestroyComponentUpdate(schema);
  update->set_entity_component_update(std::string(payload.begin(), payload.end()));
  update->set_authority_epoch(0);
  for (auto _ : state) benchmark::DoNotOptimize(envelope.SerializeAsString());
}
BENCHMARK(BM_AnchorLibprotobufUpdateEnvelope);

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


// ---- Received envelopes through the pipeline ------------------------------

constexpr int kUpdatesPerEnvelope = 100;

class NullNetwork : public message_pipeline::PipelineNetwork {
 public:
  bool Recv(message_pipeline::ReceivedMessage&) override { return false; }
  void Send(OutgoingMessagePtr) override {}
  void Shutdown(shunt::ErrorCode, std::string_view) override {}
};

std::string EnvelopeOfUpdates() {
  quendalith::protocol::ToWorker envelope;
  const PayloadBytes payload = UpdatePayload();
  for (int i = 0; i < kUpdatesPerEnvelope; ++i) {
    auto* update = envelope.mutable_op_codes()->add_code()->mutable_component_update();
    update->set_entity_id(i);
    update->set_component_id(54);
    update->set_entity_component_update(std::string(payload.begin(), payload.end()));
  }
  return envelope.SerializeAsString();
}

void BM_PipelineEnvelopeOf100Updates(benchmark::State& state) {
  const std::string wire = EnvelopeOfUpdates();
  InternalMetrics metrics;
  NullNetwork network;
  message_pipeline::GlobalData shared;
  shared.RegisterComponentVtable(Worker_ComponentVtable{});
  Logger api_logger(std::make_shared<logging::Logger>(logging::LogsinkConfigs{}), 64);
  auto logger = std::make_shared<logging::Logger>(logging::LogsinkConfigs{});
  message_pipeline::CommandHandler commands(api_logger, logger, metrics, network, shared, 5000);
  message_pipeline::MessagePipeline pipeline(api_logger, logger, network, metrics, shared,
                                             commands, {});
  for (auto _ : state) {
    auto message = message_pipeline::ParseReceivedMessage(
        qsl::vector<std::uint8_t>(wire.begin(), wire.end()));
    pipeline.ProcessMessage(*message.parsed->envelope);
    auto ops = pipeline.GetAndResetOpList();
    benchmark::DoNotOptimize(ops->ops().data());
  }
  state.SetItemsProcessed(state.iterations() * kUpdatesPerEnvelope);
}
BENCHMARK(BM_PipelineEnvelopeOf100Updates);

void BM_AnchorLibprotobufEnvelopeOf100Updates(benchmark::State& state) {
  const std::string wire = EnvelopeOfUpdates();
  for (auto _ : state) {
    quendalith::protocol::ToWorker envelope;
    envelope.ParseFromString(wire);
    std::uint64_t sum = 0;
    for (const auto& code : envelope.op_codes().code()) {
      schema::quendalith::EntityComponentUpdate update;
      update.ParseFromString(code.component_update().entity_component_update());
      sum += static_cast<std::uint64_t>(code.component_update().entity_id()) +
             update.fields_to_clear_size();
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kUpdatesPerEnvelope);
}
BENCHMARK(BM_AnchorLibprotobufEnvelopeOf100Updates);

}  // namespace

int main(int argc, char** argv) {
  return bench::RunWithRatios(
      argc, argv,
      {
          {"BM_OpListOfUpdates", "BM_AnchorHeapRecords",
           "op list of 1000 updates / 1000 owning heap records, time ratio"},
          {"BM_DecodeUpdate", "BM_AnchorLibprotobufParseUpdate",
           "update decode / libprotobuf parse, time ratio"},
          {"BM_DecodeUpdate", "BM_AnchorLibprotobufUpdate",
           "update decode / libprotobuf parse+serialise (twice the work: not like for like), time ratio"},
          {"BM_PipelineEnvelopeOf100Updates", "BM_AnchorLibprotobufEnvelopeOf100Updates",
           "envelope of 100 updates to an op list / libprotobuf parse, time ratio"},
          // The encode benchmark times batches of kOps updates.
          {"BM_UpdateEnvelopeBytes/0", "BM_AnchorLibprotobufUpdateEnvelope",
           "flat update's envelope bytes / libprotobuf envelope serialise, time ratio"},
          {"BM_UpdateEnvelopeBytes/1", "BM_AnchorLibprotobufUpdateEnvelope",
           "general update's envelope bytes / libprotobuf envelope serialise, time ratio"},
          {"BM_EncodeUpdate", "BM_AnchorLibprotobufSerializeUpdate",
           "update encode / libprotobuf serialise, time ratio per update", kOps},
          {"BM_EncodeUpdate", "BM_AnchorLibprotobufUpdate",
           "update encode / libprotobuf parse+serialise (twice the work: not like for like), time ratio "
           "per update",
           kOps},
      },
      3);
}
