// Memory held by received components, on the first fill of a fresh process.
//
// Every measurement runs in a process of its own (this program started
// again with --cold_child=...), so that neither side finds memory that an
// earlier round left in malloc's arenas or in the library's pool: what a
// worker pays for the first 10000 components it receives, not the third
// time round. The rounds alternate: anchor, ours, ours, anchor, ...
//
// Ours: a test runtime (in a further child) sends 1000 entities with 10
// components each (44 bytes of fields) to a worker connected through the C
// API, which keeps every op list it polls until all 10000 add-component
// ops arrived. The anchor holds the same bytes in a std::map keyed by
// entity and component id. Both read the heap in use (mallinfo2: arena
// bytes in use plus mapped blocks, every arena) and the resident set
// (/proc/self/statm) before the fill, while the data is held, after it is
// destroyed and, for ours, after Worker_Connection_Destroy (against the
// figures before the connection was made).
//
// Counters are medians over the rounds; the ratios (ours / the anchor's)
// are printed after the table. Target: heap at most 4x the anchor's, and
// at most 1 MB left once the connection is gone.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/e2e/forked_runtime.h"

namespace {

using quendalith::bench::kComponentsPerEntity;
using quendalith::bench::kEntities;

constexpr double kComponents = static_cast<double>(kEntities) * kComponentsPerEntity;
constexpr int kRounds = 5;

struct Usage {
  double heap = 0;
  double rss = 0;
};

Usage Now() {
  const struct mallinfo2 info = ::mallinfo2();
  Usage usage;
  usage.heap = static_cast<double>(info.uordblks + info.hblkhd);
  if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
    unsigned long size = 0;
    unsigned long resident = 0;
    if (std::fscanf(statm, "%lu %lu", &size, &resident) == 2) {
      usage.rss = static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE));
    }
    std::fclose(statm);
  }
  return usage;
}

// What one child reports, in bytes: per component while held, and in all
// after the destroys. The worker's "after connection" is against the
// figures before it connected.
struct Figures {
  double heap_per_component = 0;
  double rss_per_component = 0;
  double heap_left = 0;
  double rss_left = 0;
  double heap_left_after_connection = 0;
  double rss_left_after_connection = 0;
  double op_lists = 0;
};

void PrintFigures(const Figures& f) {
  std::printf("%.3f %.3f %.3f %.3f %.3f %.3f %.3f\n", f.heap_per_component,
              f.rss_per_component, f.heap_left, f.rss_left, f.heap_left_after_connection,
              f.rss_left_after_connection, f.op_lists);
}

int AnchorChild() {
  Figures f;
  const Usage before = Now();
  auto held = std::make_unique<
      std::map<std::pair<std::int64_t, std::uint32_t>, std::vector<std::uint8_t>>>();
  for (int e = 0; e < kEntities; ++e) {
    for (int c = 0; c < kComponentsPerEntity; ++c) {
      const auto fields = quendalith::bench::BenchComponentFields(e + c);
      held->emplace(std::make_pair(1000 + e, quendalith::bench::kFirstComponent + c),
                    fields.bytes());
    }
  }
  const Usage during = Now();
  held.reset();
  const Usage after = Now();
  f.heap_per_component = (during.heap - before.heap) / kComponents;
  f.rss_per_component = (during.rss - before.rss) / kComponents;
  f.heap_left = after.heap - before.heap;
  f.rss_left = after.rss - before.rss;
  PrintFigures(f);
  return 0;
}

int WorkerChild() {
  using namespace worker::c;  // NOLINT: the C API, as a worker calls it
  Figures f;
  quendalith::bench::ForkedRuntime runtime;
  if (runtime.port() == 0) return 1;
  const Usage unconnected = Now();
  Worker_Connection* connection = runtime.Connect();
  if (connection == nullptr) return 1;
  // Drain the set-up ops and let the connection settle.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  Worker_OpList_Destroy(Worker_Connection_GetOpList(connection, 0));
  const Usage before = Now();
  if (!runtime.SendEntities()) return 1;
  std::vector<Worker_OpList*> held;
  held.reserve(4096);
  int added = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (added < kEntities * kComponentsPerEntity && std::chrono::steady_clock::now() < end) {
    Worker_OpList* list = Worker_Connection_GetOpList(connection, 10);
    for (std::uint32_t i = 0; i < list->op_count; ++i) {
      added += list->ops[i].op_type == WORKER_OP_TYPE_ADD_COMPONENT;
    }
    held.push_back(list);
  }
  const Usage during = Now();
  for (Worker_OpList* list : held) Worker_OpList_Destroy(list);
  // Give the network threads a moment to finish with their buffers.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const Usage after_lists = Now();
  Worker_Connection_Destroy(connection);
  const Usage after_connection = Now();
  if (added < kEntities * kComponentsPerEntity) return 2;
  f.heap_per_component = (during.heap - before.heap) / kComponents;
  f.rss_per_component = (during.rss - before.rss) / kComponents;
  f.heap_left = after_lists.heap - before.heap;
  f.rss_left = after_lists.rss - before.rss;
  f.heap_left_after_connection = after_connection.heap - unconnected.heap;
  f.rss_left_after_connection = after_connection.rss - unconnected.rss;
  f.op_lists = static_cast<double>(held.size());
  PrintFigures(f);
  return 0;
}

std::string g_self;

// Runs this program as a child of the kind and reads its figures.
bool RunChild(const char* kind, Figures& f) {
  const std::string command = "'" + g_self + "' --cold_child=" + kind;
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return false;
  const int read = std::fscanf(pipe, "%lf %lf %lf %lf %lf %lf %lf", &f.heap_per_component,
                               &f.rss_per_component, &f.heap_left, &f.rss_left,
                               &f.heap_left_after_connection, &f.rss_left_after_connection,
                               &f.op_lists);
  return ::pclose(pipe) == 0 && read == 7;
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

Figures MedianOf(const std::vector<Figures>& all) {
  const auto median = [&all](double Figures::*field) {
    std::vector<double> values;
    for (const Figures& f : all) values.push_back(f.*field);
    return Median(values);
  };
  Figures m;
  m.heap_per_component = median(&Figures::heap_per_component);
  m.rss_per_component = median(&Figures::rss_per_component);
  m.heap_left = median(&Figures::heap_left);
  m.rss_left = median(&Figures::rss_left);
  m.heap_left_after_connection = median(&Figures::heap_left_after_connection);
  m.rss_left_after_connection = median(&Figures::rss_left_after_connection);
  m.op_lists = median(&Figures::op_lists);
  return m;
}

Figures g_anchor;
Figures g_worker;

void BM_ColdFirstFill(benchmark::State& state) {
  std::vector<Figures> anchors;
  std::vector<Figures> workers;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      // anchor, ours / ours, anchor / ...: neither side always goes first.
      const char* order[2] = {"anchor", "worker"};
      if (round % 2 == 1) std::swap(order[0], order[1]);
      for (const char* kind : order) {
        Figures f;
        if (!RunChild(kind, f)) return state.SkipWithError("a measuring child failed");
        (std::strcmp(kind, "anchor") == 0 ? anchors : workers).push_back(f);
      }
    }
  }
  g_anchor = MedianOf(anchors);
  g_worker = MedianOf(workers);
  state.counters["anchor_heap_per_component"] = g_anchor.heap_per_component;
  state.counters["anchor_rss_per_component"] = g_anchor.rss_per_component;
  state.counters["heap_per_component"] = g_worker.heap_per_component;
  state.counters["rss_per_component"] = g_worker.rss_per_component;
  state.counters["heap_left_after_op_lists"] = g_worker.heap_left;
  state.counters["heap_left_after_connection"] = g_worker.heap_left_after_connection;
  state.counters["op_lists"] = g_worker.op_lists;
}

BENCHMARK(BM_ColdFirstFill)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--cold_child=anchor") == 0) return AnchorChild();
    if (std::strcmp(argv[i], "--cold_child=worker") == 0) return WorkerChild();
  }
  std::array<char, 4096> self{};
  const ssize_t length = ::readlink("/proc/self/exe", self.data(), self.size() - 1);
  if (length <= 0) return 1;
  g_self.assign(self.data(), static_cast<std::size_t>(length));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  if (g_anchor.heap_per_component > 0 && g_worker.heap_per_component > 0) {
    const double mb = 1e6;
    std::printf("cold first fill, medians of %d fresh processes each, interleaved:\n", kRounds);
    std::printf("  heap per component: %.0f B held in op lists, %.0f B in a std::map\n",
                g_worker.heap_per_component, g_anchor.heap_per_component);
    std::printf("heap per received component held in op lists / std::map: %.2f\n",
                g_worker.heap_per_component / g_anchor.heap_per_component);
    if (g_anchor.rss_per_component > 0) {
      std::printf("RSS per received component held in op lists / std::map: %.2f\n",
                  g_worker.rss_per_component / g_anchor.rss_per_component);
    }
    std::printf("left after the op lists are destroyed: heap %.2f MB, RSS %.2f MB "
                "(std::map destroyed: heap %.2f MB, RSS %.2f MB)\n",
                g_worker.heap_left / mb, g_worker.rss_left / mb, g_anchor.heap_left / mb,
                g_anchor.rss_left / mb);
    std::printf("left after Worker_Connection_Destroy (against before the connect): "
                "heap %.2f MB, RSS %.2f MB\n",
                g_worker.heap_left_after_connection / mb, g_worker.rss_left_after_connection / mb);
  }
  benchmark::Shutdown();
  return 0;
}
