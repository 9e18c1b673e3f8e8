// 256-byte component updates from a worker through the C API: over the
// legacy "RakNet" type to the test bridge, beside the legacy "Tcp" type to
// the same bridge and "ModularTcp" to the test runtime, in the same
// process. Prints their time / RakNet time: 1 is as fast as the other.
// No independent anchor: the rows set the library's transports beside
// one another.
// Every row runs three times, all in random order, so that ours and the
// anchor's runs alternate; the ratios printed at the end are of the medians.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "bench/ratio_reporter.h"
#include "bench/worker_connect.h"
#include "bench/worker_updates.h"
#include "quendalith/c_schema.h"
#include "quendalith/c_worker.h"
#include "tests/runtime/test_bridge.h"
#include "tests/runtime/test_runtime.h"
#include "tests/runtime/wire_message.h"

namespace {

using namespace worker::c;  // NOLINT: the C API, as a worker calls it
using quendalith::testing::FindField;
using quendalith::testing::TestBridge;
using quendalith::testing::TestRuntime;

constexpr int kBatch = 1024;
constexpr std::uint32_t kComponent = 1000;
constexpr std::int64_t kEntity = 100;
const std::string kPayload(240, 'p');  // a 256-byte envelope, roughly

bool WaitFor(const std::function<std::uint64_t()>& count, std::uint64_t target) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (count() < target) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

Worker_Connection* ConnectWorker(std::uint16_t port, std::uint8_t type,
                                 Worker_ComponentVtable& vtable) {
  Worker_ConnectionParameters parameters = Worker_DefaultConnectionParameters();
  static Worker_FlowControlParameters window{1u << 22, 1u << 22};
  parameters.network.connection_type = type;
  parameters.network.tcp.multiplex_level = 1;
  parameters.network.tcp.no_delay = 1;
  parameters.network.modular_tcp.security_type = WORKER_NETWORK_SECURITY_TYPE_INSECURE;
  parameters.network.modular_tcp.flow_control = &window;
  parameters.built_in_metrics_report_period_millis = 0;
  std::memset(&vtable, 0, sizeof vtable);
  parameters.default_component_vtable = &vtable;
  return quendalith::bench::ConnectDirect(port, parameters);
}

void SendBatch(Worker_Connection* connection) {
  quendalith::bench::SendBytesUpdates(connection, kBatch, kEntity, kComponent, kPayload);
}

void RunUpdates(benchmark::State& state, std::uint8_t bridge_transport, std::uint8_t worker_type) {
  TestBridge::Options options;
  options.count_only = true;
  options.transport_type = bridge_transport;
  auto bridge = TestBridge::Start(options);
  if (bridge == nullptr) return state.SkipWithError("no bridge");
  Worker_ComponentVtable vtable{};
  Worker_Connection* connection = ConnectWorker(bridge->port(), worker_type, vtable);
  if (connection == nullptr) return state.SkipWithError("no connection");
  for (auto _ : state) {
    const std::uint64_t target = bridge->received_count() + kBatch;
    SendBatch(connection);
    if (!WaitFor([&] { return bridge->received_count(); }, target)) state.SkipWithError("updates lost");
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  Worker_Connection_Destroy(connection);
}

void BM_LegacyTcpUpdates(benchmark::State& state) {
  RunUpdates(state, 2, WORKER_NETWORK_CONNECTION_TYPE_TCP);
}

void BM_LegacyRakNetUpdates(benchmark::State& state) {
  RunUpdates(state, 1, WORKER_NETWORK_CONNECTION_TYPE_RAKNET);
}

void BM_ModularTcpUpdates(benchmark::State& state) {
  auto runtime = TestRuntime::Start({});
  if (runtime == nullptr) return state.SkipWithError("no runtime");
  quendalith::shunt::WorkerConfiguration configuration;
  configuration.worker_id = "bench";
  auto& worker = runtime->AddWorker("bench", configuration);
  std::atomic<std::uint64_t> upstream{0};
  worker.SetResponder(
      [&](std::span<const std::uint8_t> message, std::vector<std::vector<std::uint8_t>>&) {
        const std::string_view bytes(reinterpret_cast<const char*>(message.data()), message.size());
        if (FindField(bytes, 4)) upstream.fetch_add(1);
        return true;
      });
  Worker_ComponentVtable vtable{};
  Worker_Connection* connection =
      ConnectWorker(runtime->port(), WORKER_NETWORK_CONNECTION_TYPE_MODULAR_TCP, vtable);
  if (connection == nullptr) return state.SkipWithError("no connection");
  for (auto _ : state) {
    const std::uint64_t target = upstream.load() + kBatch;
    SendBatch(connection);
    if (!WaitFor([&] { return upstream.load(); }, target)) state.SkipWithError("updates lost");
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  Worker_Connection_Destroy(connection);
}

BENCHMARK(BM_LegacyTcpUpdates)->UseRealTime();
BENCHMARK(BM_ModularTcpUpdates)->UseRealTime();
BENCHMARK(BM_LegacyRakNetUpdates)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return quendalith::bench::RunWithRatios(
      argc, argv,
      {
          {"BM_LegacyTcpUpdates/real_time", "BM_LegacyRakNetUpdates/real_time",
           "worker-to-bridge updates, RakNet / Tcp (Tcp time / RakNet time)"},
          {"BM_ModularTcpUpdates/real_time", "BM_LegacyRakNetUpdates/real_time",
           "worker updates, RakNet / ModularTcp (ModularTcp time / RakNet time)"},
      },
      3);
}
