// Snapshot streams of 10,000 entities of 10 components each, in both forms,
// beside in-process anchors doing the same work on the same bytes:
//  - binary form (a gzip member of records): the exported output stream
//    (schema data only) beside zlib writing the snapshot's records as a gzip
//    file at level 6 (gzwrite), and the exported input stream (every
//    component as schema data) beside zlib reading the snapshot file itself
//    back (gzread: inflate of the same member);
//  - JSON form (uncompressed text, one entity per line): the output stream
//    beside nlohmann::json dumping the same entities, one line each, to a
//    file (the documents are built before the timing, so the anchor's time
//    leaves out what ours spends turning schema data into values), and the
//    input stream beside nlohmann::json parsing the same file line by line.
// A second, labelled anchor runs the gzip command line on the binary form's
// bytes (`gzip -6 -c`, `gzip -dc`); its time includes starting a process,
// which is timed alone beside it (`gzip -6 -c < /dev/null`).
// Every row is repeated and the rows run in random order, so ours and the
// anchors' runs alternate; the ratios are of medians.
#include <benchmark/benchmark.h>

#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/ratio_reporter.h"
#include "bench/snapshot/gzip_anchor.h"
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

std::string Suffix(std::uint8_t type, int shape) {
  return std::to_string(type) + "-" + std::to_string(shape) +
         (type == WORKER_SNAPSHOT_TYPE_BINARY ? ".snapshot" : ".json");
}
// The snapshot the read rows read (and its plain content, for the command
// line); what the write rows write, ours and the anchors' apart.
std::string InputPath(std::uint8_t type, int shape) { return kDir + "/in-" + Suffix(type, shape); }
std::string PlainPath(std::uint8_t type, int shape) { return InputPath(type, shape) + ".plain"; }
std::string OursOutPath(std::uint8_t type, int shape) { return kDir + "/ours-" + Suffix(type, shape); }
std::string AnchorOutPath(std::uint8_t type, int shape) { return kDir + "/anchor-" + Suffix(type, shape); }

Worker_SnapshotParameters Parameters(std::uint8_t type) {
  static const Worker_ComponentVtable kDefault{};  // no callbacks: schema data only
  Worker_SnapshotParameters p{};
  p.snapshot_type = type;
  p.default_component_vtable = &kDefault;
  p.schema_bundle = Bundle();
  return p;
}

bool WriteSnapshot(const std::string& path, std::uint8_t type, int shape) {
  const Worker_SnapshotParameters p = Parameters(type);
  Worker_SnapshotOutputStream* out = Worker_SnapshotOutputStream_Create(path.c_str(), &p);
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

using quendalith::bench::GzipRead;

// What the anchors work on, made once per form and shape: the snapshot
// file, its plain content, and for the JSON form each line's document.
struct Prepared {
  bool ok = false;
  std::string plain;
  std::vector<nlohmann::json> documents;
};
const Prepared& Prepare(std::uint8_t type, int shape) {
  static std::map<std::pair<int, int>, Prepared> prepared;
  auto [it, fresh] = prepared.try_emplace({type, shape});
  Prepared& p = it->second;
  if (!fresh) return p;
  if (!WriteSnapshot(InputPath(type, shape), type, shape)) return p;
  if (type == WORKER_SNAPSHOT_TYPE_BINARY) {
    if (!GzipRead(InputPath(type, shape), &p.plain)) return p;
  } else {
    std::ifstream in(InputPath(type, shape), std::ios::binary);
    p.plain.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    std::ifstream lines(InputPath(type, shape));
    for (std::string line; std::getline(lines, line);) p.documents.push_back(nlohmann::json::parse(line));
    if (p.documents.size() != kEntities) return p;
  }
  std::ofstream plain(PlainPath(type, shape), std::ios::binary);
  plain.write(p.plain.data(), static_cast<std::streamsize>(p.plain.size()));
  p.ok = static_cast<bool>(plain.flush());
  return p;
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

std::uint8_t Type(const benchmark::State& state) { return static_cast<std::uint8_t>(state.range(0)); }
int Shape(const benchmark::State& state) { return static_cast<int>(state.range(1)); }

void BM_SnapshotWrite(benchmark::State& state) {
  for (auto _ : state) {
    if (!WriteSnapshot(OursOutPath(Type(state), Shape(state)), Type(state), Shape(state))) {
      state.SkipWithError("snapshot not written whole");
    }
  }
  state.SetItemsProcessed(state.iterations() * kEntities);
}
BENCHMARK(BM_SnapshotWrite)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SnapshotRead(benchmark::State& state) {
  if (!Prepare(Type(state), Shape(state)).ok) state.SkipWithError("preparing the files failed");
  const Worker_SnapshotParameters p = Parameters(Type(state));
  for (auto _ : state) {
    Worker_SnapshotInputStream* in =
        Worker_SnapshotInputStream_Create(InputPath(Type(state), Shape(state)).c_str(), &p);
    int read = 0;
    while (Worker_SnapshotInputStream_ReadEntity(in) != nullptr) ++read;
    if (read != kEntities) state.SkipWithError("snapshot not read whole");
    Worker_SnapshotInputStream_Destroy(in);
  }
  state.SetItemsProcessed(state.iterations() * kEntities);
}
BENCHMARK(BM_SnapshotRead)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond)->UseRealTime();

// The binary snapshot's records written as a gzip file at level 6.
void BM_ZlibDeflateWrite(benchmark::State& state) {
  const Prepared& p = Prepare(Type(state), Shape(state));
  if (!p.ok) state.SkipWithError("preparing the files failed");
  for (auto _ : state) {
    gzFile out = gzopen(AnchorOutPath(Type(state), Shape(state)).c_str(), "wb6");
    const bool whole = out != nullptr &&
                       gzwrite(out, p.plain.data(), static_cast<unsigned>(p.plain.size())) ==
                           static_cast<int>(p.plain.size());
    if (out == nullptr || gzclose(out) != Z_OK || !whole) state.SkipWithError("gzwrite failed");
  }
}
BENCHMARK(BM_ZlibDeflateWrite)->ArgsProduct({{0}, {0, 1}})->Unit(benchmark::kMillisecond)->UseRealTime();

// The binary snapshot file itself read back through zlib.
void BM_ZlibInflateRead(benchmark::State& state) {
  if (!Prepare(Type(state), Shape(state)).ok) state.SkipWithError("preparing the files failed");
  for (auto _ : state) {
    if (!GzipRead(InputPath(Type(state), Shape(state)), nullptr)) state.SkipWithError("gzread failed");
  }
}
BENCHMARK(BM_ZlibInflateRead)->ArgsProduct({{0}, {0, 1}})->Unit(benchmark::kMillisecond)->UseRealTime();

// The JSON snapshot's entities dumped one per line to a file.
void BM_NlohmannDumpWrite(benchmark::State& state) {
  const Prepared& p = Prepare(Type(state), Shape(state));
  if (!p.ok) state.SkipWithError("preparing the files failed");
  for (auto _ : state) {
    std::FILE* out = std::fopen(AnchorOutPath(Type(state), Shape(state)).c_str(), "wb");
    bool ok = out != nullptr;
    for (std::size_t i = 0; i < p.documents.size() && ok; ++i) {
      std::string line = p.documents[i].dump();
      line += '\n';
      ok = std::fwrite(line.data(), 1, line.size(), out) == line.size();
    }
    if (out == nullptr || std::fclose(out) != 0 || !ok) state.SkipWithError("writing failed");
  }
}
BENCHMARK(BM_NlohmannDumpWrite)->ArgsProduct({{1}, {0, 1}})->Unit(benchmark::kMillisecond)->UseRealTime();

// The JSON snapshot file parsed line by line.
void BM_NlohmannParseRead(benchmark::State& state) {
  if (!Prepare(Type(state), Shape(state)).ok) state.SkipWithError("preparing the files failed");
  for (auto _ : state) {
    std::ifstream in(InputPath(Type(state), Shape(state)));
    int read = 0;
    for (std::string line; std::getline(in, line); ++read) {
      nlohmann::json document = nlohmann::json::parse(line);
      benchmark::DoNotOptimize(document);
    }
    if (read != kEntities) state.SkipWithError("file not read whole");
  }
}
BENCHMARK(BM_NlohmannParseRead)->ArgsProduct({{1}, {0, 1}})->Unit(benchmark::kMillisecond)->UseRealTime();

// The second anchor: the gzip command line on the binary form's bytes.
void BM_GzipCliCompress(benchmark::State& state) {
  if (!Prepare(Type(state), Shape(state)).ok) state.SkipWithError("preparing the files failed");
  TimeCommand(state, std::string(QW_GZIP) + " -6 -c < " + PlainPath(Type(state), Shape(state)) + " > /dev/null");
}
BENCHMARK(BM_GzipCliCompress)->ArgsProduct({{0}, {0, 1}})->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_GzipCliDecompress(benchmark::State& state) {
  if (!Prepare(Type(state), Shape(state)).ok) state.SkipWithError("preparing the files failed");
  TimeCommand(state, std::string(QW_GZIP) + " -dc < " + InputPath(Type(state), Shape(state)) + " > /dev/null");
}
BENCHMARK(BM_GzipCliDecompress)->ArgsProduct({{0}, {0, 1}})->Unit(benchmark::kMillisecond)->UseManualTime();

// What the command line's rows spend before any work: starting the shell
// and gzip on empty input.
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
  std::printf("\ntime of ours / time of the anchor (targets: write 1.2, read 1.5)\n");
  for (const char* shape : {"0", "1"}) {
    std::printf("entity shape %s (%s)\n", shape, *shape == '0' ? "six fields per component" : "one int64 per component");
    const std::string binary = std::string("0/") + shape, json = std::string("1/") + shape;
    reporter.PrintRatio(("BM_SnapshotWrite/" + binary + "/real_time").c_str(),
                        ("BM_ZlibDeflateWrite/" + binary + "/real_time").c_str(),
                        "binary snapshot write / zlib gzwrite of its records at level 6");
    reporter.PrintRatio(("BM_SnapshotRead/" + binary + "/real_time").c_str(),
                        ("BM_ZlibInflateRead/" + binary + "/real_time").c_str(),
                        "binary snapshot read / zlib gzread of the same file");
    reporter.PrintRatio(("BM_SnapshotWrite/" + json + "/real_time").c_str(),
                        ("BM_NlohmannDumpWrite/" + json + "/real_time").c_str(),
                        "JSON snapshot write / nlohmann dump of the same entities to a file (uncompressed both)");
    reporter.PrintRatio(("BM_SnapshotRead/" + json + "/real_time").c_str(),
                        ("BM_NlohmannParseRead/" + json + "/real_time").c_str(),
                        "JSON snapshot read / nlohmann parse of the same file");
    reporter.PrintRatio(("BM_SnapshotWrite/" + binary + "/real_time").c_str(),
                        ("BM_GzipCliCompress/" + binary + "/manual_time").c_str(),
                        "second anchor, with process start-up: binary snapshot write / gzip -6 -c command");
    reporter.PrintRatio(("BM_SnapshotRead/" + binary + "/real_time").c_str(),
                        ("BM_GzipCliDecompress/" + binary + "/manual_time").c_str(),
                        "second anchor, with process start-up: binary snapshot read / gzip -dc command");
  }
  reporter.PrintTime("BM_GzipCliStartup/manual_time", "gzip command start-up alone (ms)");
  if (std::getenv("QW_KEEP_BENCH_FILES") == nullptr && std::system(("rm -rf " + quendalith::kDir).c_str()) != 0) return 1;
  benchmark::Shutdown();
  return 0;
}
