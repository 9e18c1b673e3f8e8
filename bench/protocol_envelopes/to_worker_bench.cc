// Parse a ToWorker carrying a batch of 100 component updates and read every
// update's fields: the library's generated classes against libprotobuf's
// (with an arena) on identical bytes. Prints the time ratio at the end.
// Every row runs three times, all in random order, so that ours and the
// anchor's runs alternate; the ratios printed at the end are of the medians.
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

#include <benchmark/benchmark.h>
#include <google/protobuf/arena.h>

#include "bench/ratio_reporter.h"
#include "protocol/gen/to_worker.pbio.h"
#include "schema_object/pbio_proto_base.h"
#include "to_worker.pb.h"

namespace {

namespace ours = ::pbio_temporary::quendalith::protocol;
namespace google_pb = ::quendalith::protocol;

const std::string& BatchBytes() {
  static const std::string bytes = [] {
    google_pb::ToWorker batch;
    for (int i = 0; i < 100; ++i) {
      auto* update = batch.mutable_op_codes()->add_code()->mutable_component_update();
      update->set_entity_id(1000 + i);
      update->set_component_id(static_cast<std::uint32_t>(54 + i % 7));
      // An EntityComponentUpdate-sized payload: a few fields of one component.
      update->set_entity_component_update(std::string(40 + i % 24, static_cast<char>(i)));
      update->set_authority_epoch(0);
    }
    return batch.SerializeAsString();
  }();
  return bytes;
}

void BM_Library(benchmark::State& state) {
  const std::string& bytes = BatchBytes();
  for (auto _ : state) {
    ::quendalith::pbio::lib::PbioRoot<ours::ToWorker> root;
    ours::ToWorker message = root.message();
    if (!message.MergeFrom(std::string_view(bytes)).ok()) state.SkipWithError("parse failed");
    std::uint64_t sum = 0;
    for (const auto& code : message.op_codes()->code()) {
      auto update = code.component_update();
      sum += static_cast<std::uint64_t>(update->entity_id()) + update->component_id() +
             update->entity_component_update().size();
    }
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_Library);

void BM_Libprotobuf(benchmark::State& state) {
  const std::string& bytes = BatchBytes();
  for (auto _ : state) {
    google::protobuf::Arena arena;
    auto* message = google::protobuf::Arena::CreateMessage<google_pb::ToWorker>(&arena);
    if (!message->ParseFromString(bytes)) state.SkipWithError("parse failed");
    std::uint64_t sum = 0;
    for (const auto& code : message->op_codes().code()) {
      const auto& update = code.component_update();
      sum += static_cast<std::uint64_t>(update.entity_id()) + update.component_id() +
             update.entity_component_update().size();
    }
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_Libprotobuf);

}  // namespace

int main(int argc, char** argv) {
  return quendalith::bench::RunWithRatios(
      argc, argv,
      {
          {"BM_Library", "BM_Libprotobuf",
           "library / libprotobuf time ratio (parse and read 100 updates)"},
      },
      3);
}
