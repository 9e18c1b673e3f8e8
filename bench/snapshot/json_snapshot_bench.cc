// JSON: Schema_Json dump + load of one large component (a list of 20000
// objects, a map of 2000 entries and every scalar type) beside
// nlohmann::json parsing and dumping the very text the dump produced.
//
// Snapshots: 100k entities (the three required components and one more)
// written through the exported stream functions beside `gzip -6 -c` of the
// same decompressed records, and read back (every component as schema data)
// beside `gzip -dc` of the file. The gzip runs include starting the process
// (about a millisecond, small beside the work).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "../ratio_reporter.h"
#include "json_snapshot/testing/json.h"
#include "json_snapshot/testing/snapshot.h"

namespace quendalith {
namespace {

namespace jt = schema::json_testing;
namespace st = snapshot_testing;
using namespace worker::c;

constexpr int kEntities = 100000;

jt::DataPtr LargeComponent() {
  jt::DataPtr data(Schema_CreateComponentData());
  Schema_Object* o = Schema_GetComponentDataFields(data.get());
  Schema_AddDouble(o, 1, 2.5);
  Schema_AddInt64(o, 4, -123456789);
  Schema_AddUint64(o, 6, 987654321);
  static const char kText[] = "a string field of moderate length";
  Schema_AddBytes(o, 14, reinterpret_cast<const std::uint8_t*>(kText), sizeof kText - 1);
  Schema_AddEntityId(o, 16, 77);
  for (int i = 0; i < 20000; ++i) Schema_AddInt32(Schema_AddObject(o, 19), 1, i * 7);
  static char keys[2000][8];
  for (int i = 0; i < 2000; ++i) {
    Schema_Object* entry = Schema_AddObject(o, 20);
    const int n = std::snprintf(keys[i], sizeof keys[i], "k%d", i);
    Schema_AddBytes(entry, 1, reinterpret_cast<const std::uint8_t*>(keys[i]),
                    static_cast<std::uint32_t>(n));
    Schema_AddBool(entry, 2, i % 2);
  }
  return data;
}

void BM_SchemaJsonDumpLoad(benchmark::State& state) {
  jt::BundlePtr bundle = jt::LoadTestBundle();
  jt::DataPtr data = LargeComponent();
  for (auto _ : state) {
    jt::JsonPtr json(Schema_Json_DumpComponentData(bundle.get(), jt::kAllComponent, data.get()));
    if (json == nullptr) {
      state.SkipWithError(Schema_Json_GetLastError());
      break;
    }
    jt::DataPtr loaded(Schema_Json_LoadComponentData(bundle.get(), jt::kAllComponent,
                                                     Schema_Json_GetJsonString(json.get())));
    if (loaded == nullptr) state.SkipWithError(Schema_Json_GetLastError());
    benchmark::DoNotOptimize(loaded.get());
  }
}
BENCHMARK(BM_SchemaJsonDumpLoad)->Unit(benchmark::kMillisecond);

void BM_NlohmannParseDump(benchmark::State& state) {
  jt::BundlePtr bundle = jt::LoadTestBundle();
  jt::DataPtr data = LargeComponent();
  jt::JsonPtr json(Schema_Json_DumpComponentData(bundle.get(), jt::kAllComponent, data.get()));
  if (json == nullptr) {
    state.SkipWithError(Schema_Json_GetLastError());
    return;
  }
  const std::string text = Schema_Json_GetJsonString(json.get());
  for (auto _ : state) {
    std::string out = nlohmann::json::parse(text).dump();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_NlohmannParseDump)->Unit(benchmark::kMillisecond);

const std::string kDir = [] {
  char name[] = "/tmp/qw_snapshot_bench_XXXXXX";
  return std::string(::mkdtemp(name));
}();
const std::string kSnapshot = kDir + "/bench.snapshot";
const std::string kRecords = kDir + "/bench.records";

Worker_SnapshotParameters SchemaOnly() {
  static const Worker_ComponentVtable kDefault{};  // no callbacks: schema data only
  Worker_SnapshotParameters p{};
  p.snapshot_type = WORKER_SNAPSHOT_TYPE_BINARY;
  p.default_component_vtable = &kDefault;
  return p;
}

void WriteSnapshot() {
  const Worker_SnapshotParameters p = SchemaOnly();
  Worker_SnapshotOutputStream* out = Worker_SnapshotOutputStream_Create(kSnapshot.c_str(), &p);
  // One set of components, the Health value changed per entity: the time
  // is the stream's, not that of building schema data.
  st::EntityBuilder entity;
  entity.AddRequired().Add(st::kHealth, 0);
  Schema_Object* health = Schema_GetComponentDataFields(entity.data(3));
  for (int id = 1; id <= kEntities; ++id) {
    Schema_ClearField(health, 1);
    Schema_AddInt64(health, 1, id);
    Worker_Entity e = entity.Entity(id);
    Worker_SnapshotOutputStream_WriteEntity(out, &e);
  }
  Worker_SnapshotOutputStream_Destroy(out);
}

// Wall time of a shell command, as the iteration's manual time.
void TimeCommand(benchmark::State& state, const std::string& command) {
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) state.SkipWithError("command failed");
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
}

void BM_SnapshotWrite(benchmark::State& state) {
  for (auto _ : state) WriteSnapshot();
  state.SetItemsProcessed(state.iterations() * kEntities);
}
BENCHMARK(BM_SnapshotWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GzipCompressRecords(benchmark::State& state) {
  WriteSnapshot();
  if (std::system((std::string(QW_GZIP) + " -dc < " + kSnapshot + " > " + kRecords).c_str()) != 0) {
    state.SkipWithError("gzip -dc failed");
  }
  TimeCommand(state, std::string(QW_GZIP) + " -6 -c < " + kRecords + " > /dev/null");
}
BENCHMARK(BM_GzipCompressRecords)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_SnapshotRead(benchmark::State& state) {
  WriteSnapshot();
  const Worker_SnapshotParameters p = SchemaOnly();
  for (auto _ : state) {
    Worker_SnapshotInputStream* in = Worker_SnapshotInputStream_Create(kSnapshot.c_str(), &p);
    int read = 0;
    while (Worker_SnapshotInputStream_ReadEntity(in) != nullptr) ++read;
    if (read != kEntities) state.SkipWithError("snapshot not read whole");
    Worker_SnapshotInputStream_Destroy(in);
  }
  state.SetItemsProcessed(state.iterations() * kEntities);
}
BENCHMARK(BM_SnapshotRead)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GzipDecompressFile(benchmark::State& state) {
  WriteSnapshot();
  TimeCommand(state, std::string(QW_GZIP) + " -dc < " + kSnapshot + " > /dev/null");
}
BENCHMARK(BM_GzipDecompressFile)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace
}  // namespace quendalith

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  quendalith::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\ntime of ours / time of the anchor (targets: 1.2, 1.2, 1.5)\n");
  reporter.PrintRatio("BM_SchemaJsonDumpLoad", "BM_NlohmannParseDump",
                      "JSON dump + load / nlohmann parse + dump");
  reporter.PrintRatio("BM_SchemaJsonDumpLoad_median", "BM_NlohmannParseDump_median",
                      "JSON dump + load / nlohmann parse + dump (medians)");
  reporter.PrintRatio("BM_SnapshotWrite/real_time", "BM_GzipCompressRecords/manual_time",
                      "snapshot write of 100k entities / gzip -6 -c");
  reporter.PrintRatio("BM_SnapshotRead/real_time", "BM_GzipDecompressFile/manual_time",
                      "snapshot read of 100k entities / gzip -dc");
  if (std::system(("rm -rf " + quendalith::kDir).c_str()) != 0) return 1;
  benchmark::Shutdown();
  return 0;
}
