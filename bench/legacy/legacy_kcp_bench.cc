// Round trips of 256-byte component updates from a worker through the C API
// over the legacy "Kcp" type to the test bridge (insecure, at 0 % and at a
// seeded 5 % loss through an in-process UDP relay), beside the legacy "Tcp"
// type and "ModularKcp" (against the modular test runtime's UDP side, at the
// same losses) in the same run. One round trip: the worker sends an update,
// the peer sees it and answers with an entity message, the worker gets the
// op. p50/p99 are reported as counters (microseconds); the ratios printed
// compare mean round trips.
// No independent anchor: the rows set the library's transports beside
// one another.
// Every row runs three times, all in random order, so that ours and the
// anchor's runs alternate; the ratios printed at the end are of the medians.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/ratio_reporter.h"
#include "bench/worker_connect.h"
#include "bench/worker_updates.h"
#include "quendalith/c_schema.h"
#include "quendalith/c_worker.h"
#include "tests/runtime/test_bridge.h"
#include "tests/runtime/test_runtime.h"
#include "tests/runtime/wire_message.h"
#include "tests/support/lossy_network.h"

namespace {

using namespace worker::c;  // NOLINT: the C API, as a worker calls it
using quendalith::testing::TestBridge;
using quendalith::testing::TestRuntime;
using quendalith::testing::WireMessage;

// Entity and component that each worker update is addressed to. The peer's answers name the same
// entity, so one id runs through both directions of a round trip.
constexpr std::uint32_t kComponent = 1000;
constexpr std::int64_t kEntity = 100;
const std::string kPayload(256 - 16, 'p');  // a 256-byte envelope, roughly

// The vtable belongs to the caller because the parameters carry only a pointer to it. RoundTrips
// keeps it as a local that is still in scope when the connection is destroyed.
Worker_Connection* ConnectWorker(std::uint16_t port, bool kcp, Worker_ComponentVtable& vtable) {
  Worker_ConnectionParameters parameters = Worker_DefaultConnectionParameters();
  if (kcp) {
    parameters.network.connection_type = WORKER_NETWORK_CONNECTION_TYPE_KCP;
    parameters.network.kcp.multiplex_level = 1;
    parameters.network.kcp.security_type = WORKER_NETWORK_SECURITY_TYPE_INSECURE;
    // The same 1 ms that RoundTrips gives the bridge, so both ends of the KCP session run at one
    // update interval.
    parameters.network.kcp.update_interval_millis = 1;
  } else {
    parameters.network.connection_type = WORKER_NETWORK_CONNECTION_TYPE_TCP;
    parameters.network.tcp.multiplex_level = 1;
    // With Nagle's algorithm on, a small write can be held back until earlier data is
    // acknowledged, and that wait would be measured as round-trip time.
    parameters.network.tcp.no_delay = 1;
  }
  parameters.network.connection_timeout_millis = 10000;
  parameters.built_in_metrics_report_period_millis = 0;
  std::memset(&vtable, 0, sizeof vtable);
  parameters.default_component_vtable = &vtable;
  return quendalith::bench::ConnectDirect(port, parameters);
}

// A single update per call, since a round trip must finish before the next one starts.
void SendUpdate(Worker_Connection* connection) {
  quendalith::bench::SendBytesUpdates(connection, 1, kEntity, kComponent, kPayload);
}

// Takes op lists with a 1 ms wait each until one holds an op of this type, or returns false once
// 20 seconds have passed. Only the type is compared, not the entity, and ops of other types are
// dropped with their list. Callers therefore alternate the type they wait for.
bool WaitForOp(Worker_Connection* connection, std::uint8_t type) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end) {
    Worker_OpList* list = Worker_Connection_GetOpList(connection, 1);
    bool found = false;
    for (std::uint32_t i = 0; i < list->op_count; ++i) found |= list->ops[i].op_type == type;
    // The result is already copied into found, so the list can be released before the return, on
    // the hit path as well as on a miss.
    Worker_OpList_Destroy(list);
    if (found) return true;
  }
  return false;
}

// Sorts the caller's samples in place. With no samples, as when the first round trip fails, the
// counters are left unset and nothing is indexed.
void ReportPercentiles(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  // For an even count this is the upper of the two middle samples: 2000 samples give index 1000.
  state.counters["p50_us"] = micros[micros.size() / 2];
  // Integer arithmetic picks the rank: 2000 samples give index 1980, 1000 give 990, and a single
  // sample gives 0.
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

// A loss above 0 only makes sense together with kcp, because the relay carries UDP. Set-up stays
// ahead of the benchmark loop, so starting the bridge and connecting are not timed.
void RoundTrips(benchmark::State& state, bool kcp, double loss) {
  TestBridge::Options options;
  options.count_only = true;
  if (kcp) {
    // Mirrors the KCP settings in ConnectWorker; a change to one side belongs on the other too.
    // For Tcp, options.kcp stays unset.
    quendalith::shunt::LegacyKcpSettings settings;
    settings.multiplex_level = 1;
    settings.security_type = 0;
    settings.update_interval_ms = 1;
    options.kcp = settings;
  }
  auto bridge = TestBridge::Start(options);
  if (bridge == nullptr) return state.SkipWithError("no bridge");
  std::unique_ptr<quendalith::testing::LossyUdpRelay> relay;
  std::uint16_t port = bridge->port();
  // The worker connects to the relay, which forwards to the bridge. Without loss there is no relay
  // at all, so the lossy rows include its extra hop as well as the drops.
  if (loss > 0) {
    quendalith::testing::LossyOptions lossy;
    lossy.seed = 5;
    lossy.loss = loss;
    relay = std::make_unique<quendalith::testing::LossyUdpRelay>(lossy, bridge->port());
    port = relay->port();
  }
  Worker_ComponentVtable vtable{};
  Worker_Connection* connection = ConnectWorker(port, kcp, vtable);
  if (connection == nullptr) return state.SkipWithError("no connection");
  if (!bridge->WaitReady()) return state.SkipWithError("bridge not ready");
  std::vector<double> micros;
  bool added = false;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    // Read before the send: if the count is 7, the target is 8. Read afterwards, it might already
    // include this update, and the loop would wait for one that nobody sends.
    const std::uint64_t target = bridge->received_count() + 1;
    SendUpdate(connection);
    const auto end = start + std::chrono::seconds(20);
    while (bridge->received_count() < target && std::chrono::steady_clock::now() < end) {
      std::this_thread::yield();
    }
    // The first trip adds the entity, the second removes it, and so on. The entity is thus never
    // added twice in a row, and an answer differs in type from the one before it.
    added = !added;
    bridge->Send(WireMessage().Message(added ? 2 : 3, WireMessage().Varint(1, kEntity)).bytes());
    if (!WaitForOp(connection, added ? WORKER_OP_TYPE_ADD_ENTITY : WORKER_OP_TYPE_REMOVE_ENTITY)) {
      // Leaving the loop here keeps the failed trip out of the samples, while the code below still
      // reports the earlier ones and destroys the connection.
      state.SkipWithError("round trip lost");
      break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() -
                                                               start)
                         .count());
  }
  ReportPercentiles(state, micros);
  // The bridge, the relay and the vtable are locals that outlive this call, so the connection
  // closes while its peer still exists.
  Worker_Connection_Destroy(connection);
}

// The same round trip over "ModularKcp" against the modular test runtime,
// the relay (if any) in front of its UDP port.
void ModularKcpRoundTrips(benchmark::State& state, double loss) {
  auto runtime = TestRuntime::Start(TestRuntime::Options{});
  if (runtime == nullptr) return state.SkipWithError("no runtime");
  quendalith::shunt::WorkerConfiguration configuration;
  configuration.worker_id = "bench";
  TestRuntime::Worker& worker = runtime->AddWorker("bench", configuration);
  // Atomic because the wait loop below only yields: the count has to rise on another thread.
  std::atomic<std::uint64_t> received{0};
  worker.SetResponder([&received](std::span<const std::uint8_t> message,
                                  std::vector<quendalith::testing::Bytes>&) {
    const std::string_view bytes(reinterpret_cast<const char*>(message.data()), message.size());
    // Only messages with field 4 count, so other traffic from the worker cannot complete a round
    // trip early. The reply list stays empty, as the loop sends the answer itself.
    if (quendalith::testing::FindField(bytes, 4)) received.fetch_add(1);
    return true;
  });
  std::unique_ptr<quendalith::testing::LossyUdpRelay> relay;
  std::uint16_t port = runtime->udp_port();
  if (loss > 0) {
    quendalith::testing::LossyOptions lossy;
    lossy.seed = 5;
    lossy.loss = loss;
    relay = std::make_unique<quendalith::testing::LossyUdpRelay>(lossy, port);
    port = relay->port();
  }
  // Both values are 4194304 (1 shifted left by 22). The parameters point at this local, so it has
  // to stay in scope while they are used.
  Worker_FlowControlParameters window{1u << 22, 1u << 22};
  Worker_ConnectionParameters parameters = Worker_DefaultConnectionParameters();
  parameters.network.connection_type = WORKER_NETWORK_CONNECTION_TYPE_MODULAR_KCP;
  parameters.network.modular_kcp.security_type = 0;
  parameters.network.modular_kcp.flow_control = &window;
  parameters.built_in_metrics_report_period_millis = 0;
  Worker_ComponentVtable vtable{};
  std::memset(&vtable, 0, sizeof vtable);
  parameters.default_component_vtable = &vtable;
  Worker_Connection* connection = quendalith::bench::ConnectDirect(port, parameters);
  if (connection == nullptr) return state.SkipWithError("no connection");
  std::vector<double> micros;
  bool added = false;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const std::uint64_t target = received.load() + 1;
    SendUpdate(connection);
    const auto end = start + std::chrono::seconds(20);
    while (received.load() < target && std::chrono::steady_clock::now() < end) {
      std::this_thread::yield();
    }
    added = !added;
    // The same bytes as the bridge's answer in RoundTrips, so the compared rows carry equal
    // replies.
    worker.Send(WireMessage().Message(added ? 2 : 3, WireMessage().Varint(1, kEntity)).bytes());
    if (!WaitForOp(connection, added ? WORKER_OP_TYPE_ADD_ENTITY : WORKER_OP_TYPE_REMOVE_ENTITY)) {
      state.SkipWithError("round trip lost");
      break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() -
                                                               start)
                         .count());
  }
  ReportPercentiles(state, micros);
  Worker_Connection_Destroy(connection);
}

void BM_LegacyTcpRoundTrip(benchmark::State& state) { RoundTrips(state, false, 0); }
void BM_LegacyKcpRoundTrip(benchmark::State& state) { RoundTrips(state, true, 0); }
void BM_LegacyKcpRoundTripLoss5(benchmark::State& state) { RoundTrips(state, true, 0.05); }
void BM_ModularKcpRoundTrip(benchmark::State& state) { ModularKcpRoundTrips(state, 0); }
void BM_ModularKcpRoundTripLoss5(benchmark::State& state) { ModularKcpRoundTrips(state, 0.05); }

// Real time is used because a round trip is mostly waiting on other threads, which CPU time would
// miss. The fixed iteration count sets the number of percentile samples and becomes part of the
// row's name.
BENCHMARK(BM_LegacyTcpRoundTrip)->UseRealTime()->Iterations(2000);
BENCHMARK(BM_LegacyKcpRoundTrip)->UseRealTime()->Iterations(2000);
BENCHMARK(BM_LegacyKcpRoundTripLoss5)->UseRealTime()->Iterations(1000);
BENCHMARK(BM_ModularKcpRoundTrip)->UseRealTime()->Iterations(2000);
BENCHMARK(BM_ModularKcpRoundTripLoss5)->UseRealTime()->Iterations(1000);

}  // namespace

// Each entry divides the first row's time by the second's, so above 1 the second is faster. The
// names must match the registered ones, including the iteration count: changing Iterations(2000)
// above means changing these strings. Rows of 1000 and 2000 iterations can be compared because the
// times are per iteration.
int main(int argc, char** argv) {
  return quendalith::bench::RunWithRatios(
      argc, argv,
      {
          {"BM_LegacyTcpRoundTrip/iterations:2000/real_time",
           "BM_LegacyKcpRoundTrip/iterations:2000/real_time",
           "worker-bridge round trip, Tcp time / Kcp time"},
          {"BM_ModularKcpRoundTrip/iterations:2000/real_time",
           "BM_LegacyKcpRoundTrip/iterations:2000/real_time",
           "round trip at 0 % loss, ModularKcp time / Kcp time"},
          {"BM_ModularKcpRoundTripLoss5/iterations:1000/real_time",
           "BM_LegacyKcpRoundTripLoss5/iterations:1000/real_time",
           "round trip at 5 % loss, ModularKcp time / Kcp time"},
          {"BM_LegacyKcpRoundTripLoss5/iterations:1000/real_time",
           "BM_LegacyKcpRoundTrip/iterations:2000/real_time",
           "round trip, Kcp at 5 % loss / at 0 %"},
          {"BM_ModularKcpRoundTripLoss5/iterations:1000/real_time",
           "BM_ModularKcpRoundTrip/iterations:2000/real_time",
           "round trip, ModularKcp at 5 % loss / at 0 %"},
      },
      3);
}
