// Heap held by received components: a test runtime (in a child process)
// sends 1000 entities with 10 components each (44 bytes of fields) to a
// worker connected through the C API, which keeps every op list it polls
// until all 10000 add-component ops arrived. The heap in use (mallinfo2:
// arena bytes in use plus mapped blocks) is read before, while the lists
// are held and after they are destroyed. The anchor holds the same bytes
// in a std::map keyed by entity and component id, measured the same way.
// Counters: heap bytes per component held, and bytes per component still
// in use after the lists are gone. Target: at most 4x the anchor, and the
// memory returns.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "bench/e2e/forked_runtime.h"

namespace {

using quendalith::bench::kComponentsPerEntity;
using quendalith::bench::kEntities;

constexpr double kComponents = static_cast<double>(kEntities) * kComponentsPerEntity;

double g_anchor_per_component = 0;
double g_worker_per_component = 0;

double HeapInUse() {
  const struct mallinfo2 info = ::mallinfo2();
  return static_cast<double>(info.uordblks + info.hblkhd);
}

void BM_StdMapAnchor(benchmark::State& state) {
  for (auto _ : state) {
    const double before = HeapInUse();
    auto held = std::make_unique<std::map<std::pair<std::int64_t, std::uint32_t>,
                                          std::vector<std::uint8_t>>>();
    for (int e = 0; e < kEntities; ++e) {
      for (int c = 0; c < kComponentsPerEntity; ++c) {
        const auto fields = quendalith::bench::BenchComponentFields(e + c);
        held->emplace(std::make_pair(1000 + e, quendalith::bench::kFirstComponent + c),
                      fields.bytes());
      }
    }
    const double during = HeapInUse();
    held.reset();
    const double after = HeapInUse();
    state.counters["held_bytes_per_component"] = (during - before) / kComponents;
    state.counters["left_bytes_per_component"] = (after - before) / kComponents;
    g_anchor_per_component = (during - before) / kComponents;
  }
}

void BM_ReceivedOpLists(benchmark::State& state) {
  using namespace worker::c;  // NOLINT: the C API, as a worker calls it
  quendalith::bench::ForkedRuntime runtime;
  if (runtime.port() == 0) return state.SkipWithError("no runtime");
  Worker_Connection* connection = runtime.Connect();
  if (connection == nullptr) return state.SkipWithError("no connection");
  // Drain the set-up ops and let the connection settle.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  Worker_OpList_Destroy(Worker_Connection_GetOpList(connection, 0));
  for (auto _ : state) {
    const double before = HeapInUse();
    if (!runtime.SendEntities()) {
      state.SkipWithError("runtime failed");
      break;
    }
    std::vector<Worker_OpList*> held;
    int added = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (added < kEntities * kComponentsPerEntity && std::chrono::steady_clock::now() < end) {
      Worker_OpList* list = Worker_Connection_GetOpList(connection, 10);
      for (std::uint32_t i = 0; i < list->op_count; ++i) {
        added += list->ops[i].op_type == WORKER_OP_TYPE_ADD_COMPONENT;
      }
      held.push_back(list);
    }
    const double during = HeapInUse();
    for (Worker_OpList* list : held) Worker_OpList_Destroy(list);
    // Give the network threads a moment to finish with their buffers.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const double after = HeapInUse();
    if (added < kEntities * kComponentsPerEntity) {
      state.SkipWithError("ops lost");
      break;
    }
    state.counters["held_bytes_per_component"] = (during - before) / kComponents;
    state.counters["left_bytes_per_component"] = (after - before) / kComponents;
    state.counters["op_lists"] = static_cast<double>(held.size());
    g_worker_per_component = (during - before) / kComponents;
  }
  Worker_Connection_Destroy(connection);
}

BENCHMARK(BM_StdMapAnchor)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReceivedOpLists)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  if (g_anchor_per_component > 0 && g_worker_per_component > 0) {
    std::printf("heap per received component held in op lists / std::map: %.2f\n",
                g_worker_per_component / g_anchor_per_component);
  }
  benchmark::Shutdown();
  return 0;
}
