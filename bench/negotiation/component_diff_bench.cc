// Each component diff format beside zstd on the same old -> new pairs, from
// 100 B to 1 MB: zstd level 3 of the new value alone, and the anchor, what
// `zstd --patch-from` does at its default level done in process: the old
// value as a referenced prefix, the window and long-distance matching set as
// the command line sets them, a checksum as it writes by default.
// First random old bytes, with two shapes of change: "edits" (about one
// edit per 1000 bytes, a 16-byte insertion and a 16-byte deletion) and
// "queue" (the first 5% dropped, 5% new bytes appended: what queue_v1 is
// for). Then structured values, as components are: protobuf-like records of
// many small fields (shunt/negotiation/testing/component_records.h), with
// about one change per 700 bytes "scattered" over the value or "clustered"
// in runs of neighbouring records, and the "edits" above made to the same
// records ("sparse"); and JSON text, an array of objects with the same keys
// and varied numbers and names, with about one change per 700 bytes
// (shunt/negotiation/testing/json_text.h). A second set times heuristic_v1
// from 64 KB to 4 MB on "edits", the three record shapes and JSON beside
// the anchor: main prints its time per byte at each size and the ratio.
//
// Rows run in random order (each repetition on its own), so ours and the
// anchor are timed side by side; main prints medians of the repetitions.
// Each row makes one call untimed first (the anchor sizes its context, a
// diff pages in the arrays its holder keeps for the later diffs); counters
// "first_faults" and "faults" are the page faults of that call and per
// timed call, "sys_ms" the kernel's time per timed call.
//
// Each benchmark reports the output size (counter "bytes"; 0 when the diff
// was abandoned for its budget); main prints, per size, each format's size
// and time against zstd --patch-from. The growth table alone:
//   component_diff_bench --benchmark_filter=Scaling
// and on records and JSON alone at 1 MB:
//   component_diff_bench --benchmark_filter='(HeuristicV1|PatchFrom)/[2345]/1000000'
#include <benchmark/benchmark.h>
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getCParams, as the command line uses it
#include <zstd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <sys/resource.h>

#include "bench/ratio_reporter.h"
#include "shunt/negotiation/component_diff.h"
#include "shunt/negotiation/testing/component_records.h"
#include "shunt/negotiation/testing/json_text.h"

namespace {

using quendalith::diff::testing::ComponentRecords;
using quendalith::diff::testing::JsonText;
using quendalith::diff::testing::RecordEdits;
using quendalith::shunt::ComponentDiffFormat;
using Bytes = std::vector<std::uint8_t>;

struct Pair {
  Bytes old_value;
  Bytes new_value;
};

enum Shape {
  kEdits = 0,
  kQueue = 1,
  kRecordsScattered = 2,
  kRecordsClustered = 3,
  kRecordsSparse = 4,
  kJson = 5,
};
const char* const kShapeNames[] = {"edits",          "queue",          "records scattered",
                                   "records clustered", "records sparse", "json"};
constexpr Shape kShapes[] = {kEdits,         kQueue, kRecordsScattered, kRecordsClustered,
                             kRecordsSparse, kJson};

const Pair& MakePair(Shape shape, std::size_t size) {
  static std::map<std::pair<int, std::size_t>, Pair> pairs;
  const auto key = std::make_pair(static_cast<int>(shape), size);
  auto it = pairs.find(key);
  if (it != pairs.end()) return it->second;
  std::mt19937 random(static_cast<unsigned>(size));
  Pair pair;
  if (shape == kJson) {
    auto [old_value, new_value] = JsonText(static_cast<std::uint32_t>(size)).Pair(size, 700);
    pair.old_value = std::move(old_value);
    pair.new_value = std::move(new_value);
    return pairs.emplace(key, std::move(pair)).first->second;
  }
  if (shape == kRecordsScattered || shape == kRecordsClustered) {
    ComponentRecords records(static_cast<std::uint32_t>(size));
    auto [old_value, new_value] = records.Pair(
        size, shape == kRecordsScattered ? RecordEdits::kScattered : RecordEdits::kClustered, 700);
    pair.old_value = std::move(old_value);
    pair.new_value = std::move(new_value);
    return pairs.emplace(key, std::move(pair)).first->second;
  }
  if (shape == kRecordsSparse) {
    ComponentRecords records(static_cast<std::uint32_t>(size));
    pair.old_value = records.Pair(size, RecordEdits::kScattered, 700).first;
  } else {
    pair.old_value.resize(size);
    for (auto& b : pair.old_value) b = static_cast<std::uint8_t>(random());
  }
  pair.new_value = pair.old_value;
  Bytes& v = pair.new_value;
  if (shape == kQueue) {
    const std::size_t moved = size / 20 + 1;
    v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(moved));
    for (std::size_t i = 0; i < moved; ++i) v.push_back(static_cast<std::uint8_t>(random()));
    return pairs.emplace(key, std::move(pair)).first->second;
  }
  for (std::size_t i = 0; i < size / 1000 + 1; ++i) v[random() % v.size()] ^= 0x5a;
  const std::size_t insert_at = random() % v.size();
  Bytes inserted(16);
  for (auto& b : inserted) b = static_cast<std::uint8_t>(random());
  v.insert(v.begin() + static_cast<std::ptrdiff_t>(insert_at), inserted.begin(), inserted.end());
  const std::size_t erase_at = random() % (v.size() - 16);
  v.erase(v.begin() + static_cast<std::ptrdiff_t>(erase_at),
          v.begin() + static_cast<std::ptrdiff_t>(erase_at + 16));
  return pairs.emplace(key, std::move(pair)).first->second;
}

const Pair& PairOf(const benchmark::State& state) {
  return MakePair(static_cast<Shape>(state.range(0)), static_cast<std::size_t>(state.range(1)));
}

std::map<std::string, double> g_sizes;

void Record(benchmark::State& state, const std::string& name, std::size_t bytes) {
  state.counters["bytes"] = static_cast<double>(bytes);
  g_sizes[name + "/" + std::to_string(state.range(0)) + "/" + std::to_string(state.range(1))] =
      static_cast<double>(bytes);
}

// The diff as the send cache makes it: budget from RecommendOutputSize with
// effort 5.0, a buffer of exactly that size, the arrays of the cache's
// holder kept from one diff to the next.
std::size_t Diff(ComponentDiffFormat format, const Pair& pair, Bytes& out,
                 quendalith::diff::DiffScratch& scratch) {
  const auto old_size = static_cast<std::uint32_t>(pair.old_value.size());
  const auto new_size = static_cast<std::uint32_t>(pair.new_value.size());
  auto budget = quendalith::diff::RecommendOutputSize(format, old_size, new_size, 5.0);
  if (!budget.ok()) return 0;
  out.resize(*budget);
  auto length = quendalith::diff::ComputeDiff(format, pair.old_value.data(), old_size,
                                              pair.new_value.data(), new_size, out.data(), *budget,
                                              scratch);
  return length.ok() ? *length : 0;
}

long MinorFaults() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt;
}

double SystemSeconds() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return static_cast<double>(usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_stime.tv_usec) * 1e-6;
}

template <ComponentDiffFormat kFormat>
void BM_Diff(benchmark::State& state) {
  const Pair& pair = PairOf(state);
  Bytes out;
  std::size_t bytes = 0;
  quendalith::diff::DiffScratch scratch;
  // One call untimed, as the anchor makes one; its faults counted apart.
  long faults = MinorFaults();
  Diff(kFormat, pair, out, scratch);
  state.counters["first_faults"] = static_cast<double>(MinorFaults() - faults);
  faults = MinorFaults();
  const double system = SystemSeconds();
  for (auto _ : state) {
    bytes = Diff(kFormat, pair, out, scratch);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["faults"] = benchmark::Counter(static_cast<double>(MinorFaults() - faults),
                                                benchmark::Counter::kAvgIterations);
  state.counters["sys_ms"] = benchmark::Counter((SystemSeconds() - system) * 1e3,
                                                benchmark::Counter::kAvgIterations);
  Record(state,
         kFormat == ComponentDiffFormat::binary_v1  ? "BM_BinaryV1"
         : kFormat == ComponentDiffFormat::queue_v1 ? "BM_QueueV1"
                                                    : "BM_HeuristicV1",
         bytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(pair.new_value.size()));
}

void BM_ZstdNew(benchmark::State& state) {
  const Pair& pair = PairOf(state);
  Bytes out(ZSTD_compressBound(pair.new_value.size()));
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  std::size_t bytes = 0;
  for (auto _ : state) {
    bytes = ZSTD_compressCCtx(cctx, out.data(), out.size(), pair.new_value.data(),
                              pair.new_value.size(), 3);
  }
  ZSTD_freeCCtx(cctx);
  Record(state, "BM_ZstdNew", bytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(pair.new_value.size()));
}

// What `zstd --patch-from` (level 3) sets up: a window reaching across the
// larger of the two values, long-distance matching once that window exceeds
// what the level's chain table covers, the old value as a referenced prefix,
// and a content checksum.
std::size_t PatchFrom(ZSTD_CCtx* cctx, const Pair& pair, Bytes& out) {
  constexpr int kLevel = 3;
  const std::size_t larger = std::max(pair.old_value.size(), pair.new_value.size());
  int window_log = 0;
  while ((std::size_t{1} << window_log) <= larger) ++window_log;
  window_log = std::clamp(window_log, ZSTD_WINDOWLOG_MIN, ZSTD_WINDOWLOG_MAX);
  const ZSTD_compressionParameters params =
      ZSTD_getCParams(kLevel, pair.new_value.size(), pair.old_value.size());
  const int cycle_log =
      static_cast<int>(params.chainLog) - (params.strategy >= ZSTD_btlazy2 ? 1 : 0);
  ZSTD_CCtx_reset(cctx, ZSTD_reset_session_and_parameters);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, kLevel);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, window_log);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
  if (window_log > cycle_log) ZSTD_CCtx_setParameter(cctx, ZSTD_c_enableLongDistanceMatching, 1);
  ZSTD_CCtx_setPledgedSrcSize(cctx, pair.new_value.size());
  ZSTD_CCtx_refPrefix(cctx, pair.old_value.data(), pair.old_value.size());
  return ZSTD_compress2(cctx, out.data(), out.size(), pair.new_value.data(), pair.new_value.size());
}

void BM_ZstdPatchFrom(benchmark::State& state) {
  const Pair& pair = PairOf(state);
  Bytes out(ZSTD_compressBound(pair.new_value.size()));
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  std::size_t bytes = PatchFrom(cctx, pair, out);  // sizes its context untimed
  for (auto _ : state) bytes = PatchFrom(cctx, pair, out);
  ZSTD_freeCCtx(cctx);
  if (ZSTD_isError(bytes)) state.SkipWithError(ZSTD_getErrorName(bytes));
  Record(state, "BM_ZstdPatchFrom", bytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(pair.new_value.size()));
}

constexpr int kSizes[] = {100, 1000, 10000, 100000, 1000000};

void Sizes(benchmark::internal::Benchmark* b) {
  for (int shape : kShapes) {
    for (int size : kSizes) b->Args({shape, size});
  }
}

BENCHMARK(BM_Diff<ComponentDiffFormat::binary_v1>)->Name("BM_BinaryV1")->Apply(Sizes);
BENCHMARK(BM_Diff<ComponentDiffFormat::queue_v1>)->Name("BM_QueueV1")->Apply(Sizes);
BENCHMARK(BM_Diff<ComponentDiffFormat::heuristic_v1>)->Name("BM_HeuristicV1")->Apply(Sizes);
BENCHMARK(BM_ZstdNew)->Apply(Sizes);
BENCHMARK(BM_ZstdPatchFrom)->Apply(Sizes);

// heuristic_v1's growth with size, beside the anchor on the same pairs.
constexpr int kScalingSizes[] = {64 << 10, 256 << 10, 1 << 20, 4 << 20};

void ScalingSizes(benchmark::internal::Benchmark* b) {
  for (int shape : {kEdits, kRecordsScattered, kRecordsClustered, kRecordsSparse, kJson}) {
    for (int size : kScalingSizes) b->Args({shape, size});
  }
  b->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_Diff<ComponentDiffFormat::heuristic_v1>)
    ->Name("BM_ScalingHeuristicV1")
    ->Apply(ScalingSizes);
BENCHMARK(BM_ZstdPatchFrom)->Name("BM_ScalingPatchFrom")->Apply(ScalingSizes);


}  // namespace

int main(int argc, char** argv) {
  // Random order, three repetitions: ours and the anchor alternate over the
  // run instead of being timed minutes apart (a later flag wins).
  std::vector<char*> args(argv, argv + argc);
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  char repetitions[] = "--benchmark_repetitions=3";
  args.insert(args.begin() + (argc > 0 ? 1 : 0), {interleave, repetitions});
  argc = static_cast<int>(args.size());
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  quendalith::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf(
      "\nsize: output bytes (0 = abandoned for its budget); time ratio to zstd "
      "--patch-from\n");
  for (int shape : kShapes) {
    for (int size : kSizes) {
      const std::string arg =
          std::string("/").append(std::to_string(shape)).append("/").append(std::to_string(size));
      if (reporter.Seconds("BM_ZstdPatchFrom" + arg) == 0) continue;
      std::printf("%s %7zu B: zstd %g, patch-from %g", kShapeNames[shape],
                  MakePair(static_cast<Shape>(shape), size).new_value.size(),
                  g_sizes["BM_ZstdNew" + arg], g_sizes["BM_ZstdPatchFrom" + arg]);
      for (const char* format : {"BM_BinaryV1", "BM_QueueV1", "BM_HeuristicV1"}) {
        std::printf(", %s %g", format + 3, g_sizes[format + arg]);
      }
      std::printf("\n");
      for (const char* format : {"BM_BinaryV1", "BM_QueueV1", "BM_HeuristicV1"}) {
        const std::string what = std::string("  ").append(format + 3).append(" / patch-from time");
        reporter.PrintRatio((format + arg).c_str(), ("BM_ZstdPatchFrom" + arg).c_str(),
                            what.c_str());
      }
    }
  }
  std::printf("\nheuristic_v1: time per new byte, ratio to zstd --patch-from\n");
  for (int shape : {kEdits, kRecordsScattered, kRecordsClustered, kRecordsSparse, kJson}) {
    for (int size : kScalingSizes) {
      const std::string arg =
          std::string("/").append(std::to_string(shape)).append("/").append(std::to_string(size));
      const double ours = reporter.Seconds("BM_ScalingHeuristicV1" + arg);
      const double anchor = reporter.Seconds("BM_ScalingPatchFrom" + arg);
      if (ours == 0 || anchor == 0) continue;
      const double bytes =
          static_cast<double>(MakePair(static_cast<Shape>(shape), size).new_value.size());
      std::printf("%s %5d KB: heuristic_v1 %.1f ns/B, patch-from %.2f ns/B, ratio %.1f\n",
                  kShapeNames[shape], size >> 10, ours * 1e9 / bytes, anchor * 1e9 / bytes,
                  ours / anchor);
    }
  }
  benchmark::Shutdown();
  return 0;
}
