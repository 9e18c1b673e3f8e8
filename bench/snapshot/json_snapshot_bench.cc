// JSON: Schema_Json dump + load of one large component (a list of 20000
// objects, a map of 2000 entries and every scalar type) beside
// nlohmann::json parsing and dumping the very text the dump produced.
//
// Snapshots: 100k entities (the three required components and one more)
// written through the exported stream functions beside zlib writing the same
// records as a gzip file at level 6 (gzwrite), and read back (every
// component as schema data) beside zlib reading the same file (gzread:
// inflate of the same member). A second, labelled anchor runs the gzip
// command line on the same bytes (`gzip -6 -c`, `gzip -dc`); its time
// includes starting a process, which is timed alone beside it.
// Every row is repeated and the rows run in random order, so ours and the
// anchors' runs alternate; the ratios are of medians.
#include <benchmark/benchmark.h>

#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "bench/ratio_reporter.h"
#include "bench/snapshot/gzip_anchor.h"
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
const std::string kOursOut = kDir + "/ours.snapshot";
const std::string kAnchorOut = kDir + "/anchor.snapshot";

Worker_SnapshotParameters SchemaOnly() {
  static const Worker_ComponentVtable kDefault{};  // no callbacks: schema data only
  Worker_SnapshotParameters p{};
  p.snapshot_type = WORKER_SNAPSHOT_TYPE_BINARY;
  p.default_component_vtable = &kDefault;
  return p;
}

void WriteSnapshot(const std::string& path) {
  const Worker_SnapshotParameters p = SchemaOnly();
  Worker_SnapshotOutputStream* out = Worker_SnapshotOutputStream_Create(path.c_str(), &p);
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

using quendalith::bench::GzipRead;

// The snapshot the read rows read and its records (in memory, and as a file
// for the command line), made once.
const std::string* Records() {
  static const std::string* records = []() -> const std::string* {
    WriteSnapshot(kSnapshot);
    static std::string content;
    if (!GzipRead(kSnapshot, &content)) return nullptr;
    std::ofstream file(kRecords, std::ios::binary);
    file.write(content.data(), static_cast<std::streamsize>(content.size()));
    return file.flush() ? &content : nullptr;
  }();
  return records;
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
  for (auto _ : state) WriteSnapshot(kOursOut);
  state.SetItemsProcessed(state.iterations() * kEntities);
}
BENCHMARK(BM_SnapshotWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ZlibDeflateRecords(benchmark::State& state) {
  const std::string* records = Records();
  if (records == nullptr) {
    state.SkipWithError("preparing the files failed");
    return;
  }
  for (auto _ : state) {
    gzFile out = gzopen(kAnchorOut.c_str(), "wb6");
    const bool whole = out != nullptr &&
                       gzwrite(out, records->data(), static_cast<unsigned>(records->size())) ==
                           static_cast<int>(records->size());
    if (out == nullptr || gzclose(out) != Z_OK || !whole) state.SkipWithError("gzwrite failed");
  }
}
BENCHMARK(BM_ZlibDeflateRecords)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SnapshotRead(benchmark::State& state) {
  if (Records() == nullptr) state.SkipWithError("preparing the files failed");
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

void BM_ZlibInflateFile(benchmark::State& state) {
  if (Records() == nullptr) state.SkipWithError("preparing the files failed");
  for (auto _ : state) {
    if (!GzipRead(kSnapshot, nullptr)) state.SkipWithError("gzread failed");
  }
}
BENCHMARK(BM_ZlibInflateFile)->Unit(benchmark::kMillisecond)->UseRealTime();

// The second anchor: the gzip command line on the same bytes.
void BM_GzipCliCompressRecords(benchmark::State& state) {
  if (Records() == nullptr) state.SkipWithError("preparing the files failed");
  TimeCommand(state, std::string(QW_GZIP) + " -6 -c < " + kRecords + " > /dev/null");
}
BENCHMARK(BM_GzipCliCompressRecords)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_GzipCliDecompressFile(benchmark::State& state) {
  if (Records() == nullptr) state.SkipWithError("preparing the files failed");
  TimeCommand(state, std::string(QW_GZIP) + " -dc < " + kSnapshot + " > /dev/null");
}
BENCHMARK(BM_GzipCliDecompressFile)->Unit(benchmark::kMillisecond)->UseManualTime();

// What the command line's rows spend before any work.
void BM_GzipCliStartup(benchmark::State& state) {
  TimeCommand(state, std::string(QW_GZIP) + " -6 -c < /dev/null > /dev/null");
}
BENCHMARK(BM_GzipCliStartup)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace
}  // namespace quendalith

int main(int argc, char** argv) {
  if (!quendalith::bench::InitializeInterleaved(argc, argv, 3)) return 1;
  quendalith::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\ntime of ours / time of the anchor (targets: 1.2, 1.2, 1.5)\n");
  reporter.PrintRatio("BM_SchemaJsonDumpLoad", "BM_NlohmannParseDump",
                      "JSON dump + load / nlohmann parse + dump");
  reporter.PrintRatio("BM_SnapshotWrite/real_time", "BM_ZlibDeflateRecords/real_time",
                      "snapshot write of 100k entities / zlib gzwrite of its records at level 6");
  reporter.PrintRatio("BM_SnapshotRead/real_time", "BM_ZlibInflateFile/real_time",
                      "snapshot read of 100k entities / zlib gzread of the same file");
  reporter.PrintRatio("BM_SnapshotWrite/real_time", "BM_GzipCliCompressRecords/manual_time",
                      "second anchor, with process start-up: snapshot write / gzip -6 -c command");
  reporter.PrintRatio("BM_SnapshotRead/real_time", "BM_GzipCliDecompressFile/manual_time",
                      "second anchor, with process start-up: snapshot read / gzip -dc command");
  reporter.PrintTime("BM_GzipCliStartup/manual_time", "gzip command start-up alone (ms)");
  if (std::system(("rm -rf " + quendalith::kDir).c_str()) != 0) return 1;
  benchmark::Shutdown();
  return 0;
}
