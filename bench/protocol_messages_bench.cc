// Generated message costs: building and serialising a delta-encoded
// component update, parsing it and reading its diffs, and rendering a
// component record for a debug log. No anchor: these rows compare builds of
// the library, not it with another (libprotobuf's side of the same work is
// in protocol_envelopes/to_worker_bench and pipeline_bench).
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "protocol/gen/component.pbio.h"
#include "protocol/gen/entity_state.pbio.h"

namespace {

namespace protocol = ::pbio_temporary::quendalith::protocol;
namespace schema = ::pbio_temporary::schema::quendalith;
using ::quendalith::pbio::lib::ByteSpan;
using ::quendalith::pbio::lib::PbioRoot;

// Times three library paths on in-memory messages, with no I/O. The update benchmarks share one
// shape: DiffBytes supplies the payload and FillUpdate writes it into a message as many times as
// the benchmark argument asks. The build row repeats filling and serialising, while the two read
// rows serialise a source once before the loop and then merge those bytes into a fresh root in
// each iteration.
std::vector<std::uint8_t> DiffBytes() { return std::vector<std::uint8_t>(24, 0x5a); }

// Diff ids run from 1 to diffs without repeats, so the map read back in BM_ParseAndReadDiffs has
// one key per appended diff. With an argument of 256 that is 256 * 24 = 6144 diff bytes.
void FillUpdate(const protocol::OpaqueComponentUpdate& update, ByteSpan diff, int diffs) {
  update.set_entity_id(1234567);
  update.set_component_id(54);
  for (int i = 0; i < diffs; ++i) update.field_diffs_append(static_cast<std::uint32_t>(i + 1), diff);
  update.set_authority_epoch(0);
}

void BM_BuildAndSerializeUpdate(benchmark::State& state) {
  const std::vector<std::uint8_t> diff = DiffBytes();
  const int diffs = static_cast<int>(state.range(0));
  for (auto _ : state) {
    PbioRoot<protocol::OpaqueComponentUpdate> root;
    FillUpdate(*root, ByteSpan(diff), diffs);
    auto bytes = root->Serialize();
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_BuildAndSerializeUpdate)->Arg(1)->Arg(16)->Arg(256);

void BM_ParseAndReadDiffs(benchmark::State& state) {
  const std::vector<std::uint8_t> diff = DiffBytes();
  PbioRoot<protocol::OpaqueComponentUpdate> source;
  FillUpdate(*source, ByteSpan(diff), static_cast<int>(state.range(0)));
  // Serialised outside the loop, so the cost of filling the source stays out of the timing.
  auto wire = source->Serialize();
  for (auto _ : state) {
    PbioRoot<protocol::OpaqueComponentUpdate> root;
    if (root->MergeFrom(ByteSpan(wire->data(), wire->size())).has_error()) state.SkipWithError("parse");
    auto map = root->field_diffs_as_map();
    benchmark::DoNotOptimize(map);
  }
}
BENCHMARK(BM_ParseAndReadDiffs)->Arg(1)->Arg(16)->Arg(256);

void BM_EntityStateDebugString(benchmark::State& state) {
  PbioRoot<schema::EntityState> source;
  // The records are written through the raw object calls, with the component id as the field
  // number: ids 1 to 16, each holding a double, an integer and a 4-byte string.
  for (std::uint32_t component = 1; component <= 16; ++component) {
    Pbio_Object* data = Pbio_AddNewObject(source->GetPbioObject(), component);
    Pbio_AddDouble(data, 1, 1.5);
    Pbio_AddInt64(data, 2, -3);
    Pbio_AddBytes(data, 3, reinterpret_cast<const std::uint8_t*>("name"), 4);
  }
  auto wire = source->Serialize();
  for (auto _ : state) {
    PbioRoot<schema::EntityState> root;
    if (root->MergeFrom(ByteSpan(wire->data(), wire->size())).has_error()) state.SkipWithError("parse");
    auto text = root->DebugString();
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_EntityStateDebugString);

}  // namespace

BENCHMARK_MAIN();
