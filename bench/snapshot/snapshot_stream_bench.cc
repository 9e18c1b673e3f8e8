// Snapshot streams of 10,000 entities of 10 components each, in both forms,
// beside the gzip command line on the same bytes:
//  - write: the exported output stream (schema data only) beside
//    `gzip -6 -c` of the file's content (the binary form's decompressed
//    records, the JSON form's text);
//  - read: the exported input stream (every component as schema data)
//    beside `gzip -dc` of a gzip file of that content (the binary snapshot
//    itself; the JSON text compressed by gzip -6).
// The gzip runs include starting the process (about a millisecond).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../ratio_reporter.h"
#include "quendalith/c_schema.h"
#include "quendalith/c_snapshot.h"
#include "schema/testing/bundle.h"

namespace quendalith {
namespace {

using namespace worker::c;

constexpr int kEntities = 10000;
constexpr std::uint32_t kComponentIds[10] = {50, 54, 55, 1001, 1002, 1003, 1004, 1005, 1006, 1007};

// package quendalith: type Payload { double x = 1; double y = 2; int64 count = 3;
// string name = 4; list<int32> values = 5; bool flag = 6; } and ten
// components with Payload as data: EntityAcl, Position, Persistence and
// Part1 .. Part7.
std::vector<std::uint8_t> BenchBundleBytes() {
  using namespace schema::bundle_testing;
  BundleBuilder builder;
  Pbio_Object* file = builder.File("quendalith/bench.schema", "quendalith");
  Pbio_Object* payload = Type(file, "quendalith.Payload", "Payload");
  TypeField(payload, "x", 1, Ty::P("double"));
  TypeField(payload, "y", 2, Ty::P("double"));
  TypeField(payload, "count", 3, Ty::P("int64"));
  TypeField(payload, "name", 4, Ty::P("string"));
  TypeField(payload, "values", 5, Ty::P("int32"), FieldKind::kList);
  TypeField(payload, "flag", 6, Ty::P("bool"));
  const char* names[10] = {"EntityAcl", "Position", "Persistence", "Part1", "Part2",
                           "Part3",     "Part4",    "Part5",       "Part6", "Part7"};
  for (int i = 0; i < 10; ++i) {
    const std::string qualified = std::string("quendalith.") + names[i];
    Component(file, qualified, names[i], kComponentIds[i], "quendalith.Payload");
  }
  return builder.Bytes();
}

Schema_Bundle* Bundle() {
  static Schema_Bundle* bundle = [] {
    const std::vector<std::uint8_t> bytes = BenchBundleBytes();
    return Schema_Bundle_Load(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  }();
  return bundle;
}

// Ten components whose values change with the entity: the time is the
// stream's, not that of building schema data, so one set is refilled.
class BenchEntity {
 public:
  BenchEntity() {
    for (std::uint32_t id : kComponentIds) {
      data_.push_back(Schema_CreateComponentData());
      records_.push_back(Worker_ComponentData{nullptr, id, data_.back(), nullptr});
    }
  }
  ~BenchEntity() {
    for (Schema_ComponentData* d : data_) Schema_DestroyComponentData(d);
  }
  // Shape 0: every field set; shape 1: only `count`, the per-entity and
  // per-component costs then dominate.
  Worker_Entity Fill(std::int64_t id, int shape) {
    for (std::size_t c = 0; c < data_.size(); ++c) {
      Schema_Object* o = Schema_GetComponentDataFields(data_[c]);
      Schema_Clear(o);
      if (shape == 1) {
        Schema_AddInt64(o, 3, id * 10 + static_cast<std::int64_t>(c));
        continue;
      }
      Schema_AddDouble(o, 1, static_cast<double>(id) * 0.25 + static_cast<double>(c));
      Schema_AddDouble(o, 2, -static_cast<double>(id) / 3.0);
      Schema_AddInt64(o, 3, id * 10 + static_cast<std::int64_t>(c));
      names_[c] = "entity-" + std::to_string(id) + "-part-" + std::to_string(c);
      Schema_AddBytes(o, 4, reinterpret_cast<const std::uint8_t*>(names_[c].data()),
                      static_cast<std::uint32_t>(names_[c].size()));
      for (int v = 0; v < 4; ++v) Schema_AddInt32(o, 5, static_cast<std::int32_t>(id * v + c));
      Schema_AddBool(o, 6, (id + static_cast<std::int64_t>(c)) % 2);
    }
    return Worker_Entity{id, static_cast<std::uint32_t>(records_.size()), records_.data()};
  }

 private:
  std::vector<Schema_ComponentData*> data_;
  std::vector<Worker_ComponentData> records_;
  std::string names_[10];
};

const std::string kDir = [] {
  char name[] = "/tmp/qw_snapshot_bench_XXXXXX";
  return std::string(::mkdtemp(name));
}();

std::string SnapshotPath(std::uint8_t type) {
  return kDir + (type == WORKER_SNAPSHOT_TYPE_BINARY ? "/bench.snapshot" : "/bench.json");
}
// The file's content as plain bytes, and as a gzip file.
std::string PlainPath(std::uint8_t type) { return SnapshotPath(type) + ".plain"; }
std::string GzipPath(std::uint8_t type) { return SnapshotPath(type) + ".gz"; }

Worker_SnapshotParameters Parameters(std::uint8_t type) {
  static const Worker_ComponentVtable kDefault{};  // no callbacks: schema data only
  Worker_SnapshotParameters p{};
  p.snapshot_type = type;
  p.default_component_vtable = &kDefault;
  p.schema_bundle = Bundle();
  return p;
}

bool WriteSnapshot(std::uint8_t type, int shape) {
  const Worker_SnapshotParameters p = Parameters(type);
  Worker_SnapshotOutputStream* out =
      Worker_SnapshotOutputStream_Create(SnapshotPath(type).c_str(), &p);
  BenchEntity entity;
  bool ok = Worker_SnapshotOutputStream_GetState(out).state_code == WORKER_SNAPSHOT_STATE_GOOD;
  for (int id = 1; id <= kEntities && ok; ++id) {
    Worker_Entity e = entity.Fill(id, shape);
    Worker_SnapshotOutputStream_WriteEntity(out, &e);
    ok = Worker_SnapshotOutputStream_GetState(out).state_code == WORKER_SNAPSHOT_STATE_GOOD;
  }
  Worker_SnapshotOutputStream_Destroy(out);
  return ok;
}

bool Run(const std::string& command) { return std::system(command.c_str()) == 0; }

// Writes the snapshot and the anchors' input files.
bool PrepareFiles(std::uint8_t type, int shape) {
  if (!WriteSnapshot(type, shape)) return false;
  const std::string gzip = QW_GZIP;
  if (type == WORKER_SNAPSHOT_TYPE_BINARY) {
    return Run(gzip + " -dc < " + SnapshotPath(type) + " > " + PlainPath(type)) &&
           Run("cp " + SnapshotPath(type) + " " + GzipPath(type));
  }
  return Run("cp " + SnapshotPath(type) + " " + PlainPath(type)) &&
         Run(gzip + " -6 -c < " + PlainPath(type) + " > " + GzipPath(type));
}

// Wall time of a shell command, as the iteration's manual time.
void TimeCommand(benchmark::State& state, const std::string& command) {
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (!Run(command)) state.SkipWithError("command failed");
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
}

void BM_SnapshotWrite(benchmark::State& state) {
  const auto type = static_cast<std::uint8_t>(state.range(0));
  const auto shape = static_cast<int>(state.range(1));
  for (auto _ : state) {
    if (!WriteSnapshot(type, shape)) state.SkipWithError("snapshot not written whole");
  }
  state.SetItemsProcessed(state.iterations() * kEntities);
}
BENCHMARK(BM_SnapshotWrite)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GzipCompress(benchmark::State& state) {
  const auto type = static_cast<std::uint8_t>(state.range(0));
  const auto shape = static_cast<int>(state.range(1));
  if (!PrepareFiles(type, shape)) state.SkipWithError("preparing the files failed");
  TimeCommand(state, std::string(QW_GZIP) + " -6 -c < " + PlainPath(type) + " > /dev/null");
}
BENCHMARK(BM_GzipCompress)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_SnapshotRead(benchmark::State& state) {
  const auto type = static_cast<std::uint8_t>(state.range(0));
  const auto shape = static_cast<int>(state.range(1));
  if (!PrepareFiles(type, shape)) state.SkipWithError("preparing the files failed");
  const Worker_SnapshotParameters p = Parameters(type);
  for (auto _ : state) {
    Worker_SnapshotInputStream* in =
        Worker_SnapshotInputStream_Create(SnapshotPath(type).c_str(), &p);
    int read = 0;
    while (Worker_SnapshotInputStream_ReadEntity(in) != nullptr) ++read;
    if (read != kEntities) state.SkipWithError("snapshot not read whole");
    Worker_SnapshotInputStream_Destroy(in);
  }
  state.SetItemsProcessed(state.iterations() * kEntities);
}
BENCHMARK(BM_SnapshotRead)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GzipDecompress(benchmark::State& state) {
  const auto type = static_cast<std::uint8_t>(state.range(0));
  const auto shape = static_cast<int>(state.range(1));
  if (!PrepareFiles(type, shape)) state.SkipWithError("preparing the files failed");
  TimeCommand(state, std::string(QW_GZIP) + " -dc < " + GzipPath(type) + " > /dev/null");
}
BENCHMARK(BM_GzipDecompress)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace
}  // namespace quendalith

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  quendalith::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\ntime of ours / time of the anchor (targets: write 1.2, read 1.5)\n");
  for (const char* shape : {"0", "1"}) {
    std::printf("entity shape %s (%s)\n", shape, *shape == '0' ? "six fields per component" : "one int64 per component");
    for (const char* type : {"0", "1"}) {
      const std::string args = std::string(type) + "/" + shape;
      const std::string form = *type == '0' ? "binary" : "JSON";
      // With --benchmark_repetitions the medians are compared.
      for (const char* median : {"", "_median"}) {
        reporter.PrintRatio(("BM_SnapshotWrite/" + args + "/real_time" + median).c_str(),
                            ("BM_GzipCompress/" + args + "/manual_time" + median).c_str(),
                            (form + " snapshot write / gzip -6 -c" + median).c_str());
        reporter.PrintRatio(("BM_SnapshotRead/" + args + "/real_time" + median).c_str(),
                            ("BM_GzipDecompress/" + args + "/manual_time" + median).c_str(),
                            (form + " snapshot read / gzip -dc" + median).c_str());
      }
    }
  }
  if (std::getenv("QW_KEEP_BENCH_FILES") == nullptr && std::system(("rm -rf " + quendalith::kDir).c_str()) != 0) return 1;
  benchmark::Shutdown();
  return 0;
}
