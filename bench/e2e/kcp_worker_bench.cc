// "ModularKcp" through the C API against the test runtime on loopback,
// insecure and DTLS, beside "ModularTcp" in the same run: 256-byte
// component updates worker to runtime, updates from the runtime becoming
// ops at the worker, and command round trips (p50 and p99 as counters)
// with 0 % and 5 % seeded loss (a relay in front of the runtime's UDP port
// in both cases; the two connections take turns), in the default
// configuration and in the one a latency-sensitive user picks
// (kKcpLatency). The ratios are printed at the
// end: throughput against TCP, and p50 and p99 with loss against without
// (the median over the repetitions, when there are several).
// Targets: KCP throughput at least 0.5 of TCP on loopback; p99 round trip
// with 5 % loss at most 3 times the loss-free p99.
// No independent anchor: the rows set the library's transports beside
// one another.
// Every row runs three times, all in random order, so that ours and the
// anchor's runs alternate; the ratios printed at the end are of the medians.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bench/command_response.h"
#include "bench/plain_socket_pair.h"
#include "bench/ratio_reporter.h"
#include "bench/worker_connect.h"
#include "bench/worker_updates.h"
#include "quendalith/c_schema.h"
#include "quendalith/c_worker.h"
#include "tests/runtime/test_runtime.h"
#include "tests/runtime/wire_message.h"
#include "tests/support/lossy_network.h"

namespace {

using namespace worker::c;  // NOLINT: the C API, as a worker calls it
using quendalith::bench::WaitUntil;
using quendalith::testing::Bytes;
using quendalith::testing::FindField;
using quendalith::testing::LossyOptions;
using quendalith::testing::LossyUdpRelay;
using quendalith::testing::TestRuntime;
using quendalith::testing::WireMessage;

constexpr std::size_t kMessage = 256;
constexpr int kBatch = 1024;
constexpr std::uint32_t kComponent = 1000;
constexpr std::int64_t kEntity = 100;
const std::string kPayload(kMessage - 16, 'p');

// In a ping-pong no later datagram triggers a fast resend, so by default
// a lost request or response waits for the retransmission time-out (at
// least the 10 ms minimum): about 10 % of round trips under 5 % loss, and
// the default's p99 is that time-out.
// kKcpFec: insecure with one recovery packet after every datagram each
// way: a loss is repaired at once unless the recovery packet is lost too
// (about 0.5 % of round trips, which then wait for the time-out).
// kKcpLatency: what a latency-sensitive user picks for a lossy link: two
// recovery packets after every datagram each way and a minimum
// retransmission time-out of 2 ms. With one recovery packet the 0.5 % of
// round trips that lose a datagram and its recovery packet wait 2-3 ms
// for the time-out; together with the machine's own stalls (up to 1 % of
// round trips on a loaded host, loss or not) that is often over 1 %, and
// the p99 then lands on that wait: 1.2 to 6 times the loss-free p99 from
// run to run. With two, a datagram waits only when all three copies are
// lost (about 0.03 % of round trips), so the p99 stays the host's own.
// kTcpTls: ModularTcp over TLS, the secured counterpart DTLS is also set
// against.
enum Transport { kTcp = 0, kKcpInsecure = 1, kKcpDtls = 2, kKcpFec = 3, kKcpLatency = 4, kTcpTls = 5 };
constexpr std::uint32_t kLatencyMinRtoMs = 2;
constexpr std::uint8_t kLatencyRecoveryPackets = 2;
constexpr int kRoundTrips = 5000;
constexpr double kLoss = 0.05;

struct WorkerPair {
  // With `use_relay` the KCP traffic passes a relay dropping `loss` of the
  // datagrams; round trips use it at 0 % too, so that the ratio measures
  // the loss and not the relay's extra hop.
  WorkerPair(Transport transport, double loss, bool use_relay = false) {
    TestRuntime::Options options;
    quendalith::bench::TestCertificate certificate;
    if (transport == kKcpDtls || transport == kTcpTls) {
      certificate = quendalith::bench::TestCertificate::Make();
      options.certificate = certificate.certificate;
      options.private_key = certificate.private_key;
    }
    if (transport == kKcpFec || transport == kKcpLatency) {
      options.limits = TestRuntime::TestLimits();
      options.limits->max_recovery_ratio = kLatencyRecoveryPackets;
    }
    runtime = TestRuntime::Start(options);
    if (runtime == nullptr) return;
    quendalith::shunt::WorkerConfiguration configuration;
    configuration.worker_id = "bench";
    worker = &runtime->AddWorker("bench", configuration);
    worker->SetResponder([this](std::span<const std::uint8_t> message, std::vector<Bytes>& replies) {
      const std::string_view bytes(reinterpret_cast<const char*>(message.data()), message.size());
      if (FindField(bytes, 4)) {
        upstream.fetch_add(1);
        return true;
      }
      if (auto begin = FindField(bytes, 9)) {
        replies.push_back(quendalith::bench::CommandResponseTo(begin->bytes, kComponent));
        return true;
      }
      return true;
    });

    Worker_ConnectionParameters parameters = Worker_DefaultConnectionParameters();
    std::uint16_t port = runtime->port();
    if (transport == kTcp || transport == kTcpTls) {
      parameters.network.connection_type = WORKER_NETWORK_CONNECTION_TYPE_MODULAR_TCP;
      parameters.network.modular_tcp.security_type =
          transport == kTcpTls ? WORKER_NETWORK_SECURITY_TYPE_TLS : WORKER_NETWORK_SECURITY_TYPE_INSECURE;
      parameters.network.modular_tcp.flow_control = &window;
    } else {
      parameters.network.connection_type = WORKER_NETWORK_CONNECTION_TYPE_MODULAR_KCP;
      parameters.network.modular_kcp.security_type = transport == kKcpDtls ? 1 : 0;
      parameters.network.modular_kcp.flow_control = &window;
      if (transport == kKcpFec || transport == kKcpLatency) {
        parameters.network.modular_kcp.upstream_erasure_codec = &fec;
        parameters.network.modular_kcp.downstream_erasure_codec = &fec;
      }
      if (transport == kKcpLatency) {
        parameters.network.modular_kcp.upstream_kcp.min_rto_millis = kLatencyMinRtoMs;
        parameters.network.modular_kcp.downstream_kcp.min_rto_millis = kLatencyMinRtoMs;
        fec.recovery_packet_count = kLatencyRecoveryPackets;
      }
      port = runtime->udp_port();
      if (use_relay) {
        LossyOptions lossy;
        lossy.seed = 5;
        lossy.loss = loss;
        relay = std::make_unique<LossyUdpRelay>(lossy, port);
        port = relay->port();
      }
    }
    parameters.built_in_metrics_report_period_millis = 0;
    std::memset(&vtable, 0, sizeof vtable);
    parameters.default_component_vtable = &vtable;
    connection =
        quendalith::bench::ConnectDirect(port, parameters, "bench", certificate.certificate);
    if (connection == nullptr) return;
    const WireMessage data = WireMessage().Message(kComponent, WireMessage().Bytes(1, "x"));
    Send(2, WireMessage().Varint(1, kEntity));
    Send(4, WireMessage().Varint(1, kEntity).Varint(2, kComponent).Bytes(3, data.view()));
    CountOps(WORKER_OP_TYPE_ADD_COMPONENT, 1);
    ready = true;
  }
  ~WorkerPair() {
    if (connection != nullptr) Worker_Connection_Destroy(connection);
  }

  void Send(std::uint32_t field, const WireMessage& body, bool flush = true) {
    worker->Send(WireMessage().Message(field, body).bytes(), flush);
  }
  bool CountOps(std::uint8_t type, int count) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int seen = 0;
    while (seen < count) {
      if (std::chrono::steady_clock::now() > end) return false;
      Worker_OpList* list = Worker_Connection_GetOpList(connection, 1);
      for (std::uint32_t i = 0; i < list->op_count; ++i) seen += list->ops[i].op_type == type;
      Worker_OpList_Destroy(list);
    }
    return true;
  }

  Worker_FlowControlParameters window{1u << 22, 1u << 22};
  Worker_ErasureCodecParameters fec{1, 1, 16};
  Worker_ComponentVtable vtable{};
  std::unique_ptr<TestRuntime> runtime;
  std::unique_ptr<LossyUdpRelay> relay;
  TestRuntime::Worker* worker = nullptr;
  Worker_Connection* connection = nullptr;
  std::atomic<int> upstream{0};
  bool ready = false;
};

void BM_UpdatesToRuntime(benchmark::State& state) {
  WorkerPair pair(static_cast<Transport>(state.range(0)), 0);
  if (!pair.ready) return state.SkipWithError("no connection");
  for (auto _ : state) {
    const int target = pair.upstream.load() + kBatch;
    quendalith::bench::SendBytesUpdates(pair.connection, kBatch, kEntity, kComponent, kPayload);
    if (!WaitUntil(pair.upstream, target)) state.SkipWithError("updates lost");
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_OpsToWorker(benchmark::State& state) {
  WorkerPair pair(static_cast<Transport>(state.range(0)), 0);
  if (!pair.ready) return state.SkipWithError("no connection");
  const WireMessage update = WireMessage().Message(
      2, WireMessage().Message(kComponent, WireMessage().Bytes(1, kPayload)));
  const WireMessage body =
      WireMessage().Varint(1, kEntity).Varint(2, kComponent).Bytes(3, update.view());
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) pair.Send(8, body, i + 1 == kBatch);
    if (!pair.CountOps(WORKER_OP_TYPE_COMPONENT_UPDATE, kBatch)) state.SkipWithError("ops lost");
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

// Round-trip percentiles of every run, by transport: loss-free and lossy.
struct Percentiles {
  double p50;
  double p99;
};
struct RoundTripRun {
  Percentiles clean;
  Percentiles lossy;
};
std::map<int, std::vector<RoundTripRun>>& RoundTripResults() {
  static std::map<int, std::vector<RoundTripRun>> results;
  return results;
}

// One command round trip in microseconds, or nothing when no response came.
std::optional<double> RoundTripMicros(WorkerPair& pair) {
  const auto start = std::chrono::steady_clock::now();
  Worker_CommandRequest request{};
  request.component_id = kComponent;
  request.command_index = 1;
  request.schema_type = Schema_CreateCommandRequest();
  Worker_Connection_SendCommandRequest(pair.connection, kEntity, &request, nullptr, nullptr);
  Worker_Connection_Alpha_Flush(pair.connection);
  if (!pair.CountOps(WORKER_OP_TYPE_COMMAND_RESPONSE, 1)) return std::nullopt;
  const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
  return took.count();
}

Percentiles PercentilesOf(std::vector<double>& micros) {
  std::sort(micros.begin(), micros.end());
  return {micros[micros.size() / 2], micros[std::min(micros.size() - 1, micros.size() * 99 / 100)]};
}

// Argument: transport. Two connections of the same configuration, each
// through its own relay, one loss-free and one dropping 5 %, take turns
// round trip by round trip: a burst of load on the shared machine (which
// alone can move a p99 several-fold) then falls on both alike, and the
// ratio measures the loss rather than when each half happened to run.
// The manual time is the lossy connection's round trip; p50 and p99 of
// both are counters.
void BM_RoundTrip(benchmark::State& state) {
  const auto transport = static_cast<Transport>(state.range(0));
  WorkerPair clean(transport, 0, true);
  WorkerPair lossy(transport, kLoss, true);
  if (!clean.ready || !lossy.ready) return state.SkipWithError("no connection");
  std::vector<double> clean_micros;
  std::vector<double> lossy_micros;
  clean_micros.reserve(kRoundTrips);
  lossy_micros.reserve(kRoundTrips);
  for (auto _ : state) {
    const std::optional<double> clean_took = RoundTripMicros(clean);
    const std::optional<double> lossy_took = RoundTripMicros(lossy);
    if (!clean_took || !lossy_took) {
      state.SkipWithError("no response");
      break;
    }
    state.SetIterationTime(*lossy_took / 1e6);
    clean_micros.push_back(*clean_took);
    lossy_micros.push_back(*lossy_took);
  }
  if (lossy_micros.empty()) return;
  const RoundTripRun run{PercentilesOf(clean_micros), PercentilesOf(lossy_micros)};
  state.counters["p50_us"] = run.lossy.p50;
  state.counters["p99_us"] = run.lossy.p99;
  state.counters["clean_p50_us"] = run.clean.p50;
  state.counters["clean_p99_us"] = run.clean.p99;
  RoundTripResults()[transport].push_back(run);
}

BENCHMARK(BM_UpdatesToRuntime)->Arg(kTcp)->Arg(kKcpInsecure)->Arg(kKcpDtls)->Arg(kTcpTls)->UseRealTime();
BENCHMARK(BM_OpsToWorker)->Arg(kTcp)->Arg(kKcpInsecure)->Arg(kKcpDtls)->Arg(kTcpTls)->UseRealTime();
BENCHMARK(BM_RoundTrip)
    ->Arg(kKcpInsecure)
    ->Arg(kKcpDtls)
    ->Arg(kKcpFec)
    ->Arg(kKcpLatency)
    ->Iterations(kRoundTrips)
    ->UseManualTime();

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// "<what>: p50 <ratio> (<lossy> / <clean> us), p99 <ratio> (...)", medians
// over the runs, when the transport ran.
void PrintRoundTripRatio(Transport transport, const char* what) {
  const auto& results = RoundTripResults();
  const auto runs = results.find(transport);
  if (runs == results.end()) return;
  const auto median = [&](Percentiles RoundTripRun::*side, double Percentiles::*field) {
    std::vector<double> values;
    for (const RoundTripRun& run : runs->second) values.push_back(run.*side.*field);
    return Median(values);
  };
  const double p50_lossy = median(&RoundTripRun::lossy, &Percentiles::p50);
  const double p50_clean = median(&RoundTripRun::clean, &Percentiles::p50);
  const double p99_lossy = median(&RoundTripRun::lossy, &Percentiles::p99);
  const double p99_clean = median(&RoundTripRun::clean, &Percentiles::p99);
  std::printf("round trip, 5 %% loss / no loss, %s: p50 %.2f (%.0f / %.0f us), p99 %.2f (%.0f / %.0f us)\n",
              what, p50_lossy / p50_clean, p50_lossy, p50_clean, p99_lossy / p99_clean, p99_lossy,
              p99_clean);
}

}  // namespace

int main(int argc, char** argv) {
  const int rc = quendalith::bench::RunWithRatios(
      argc, argv,
      {
          // Throughput: TCP time / KCP time (target at least 0.5).
          {"BM_UpdatesToRuntime/0/real_time", "BM_UpdatesToRuntime/1/real_time",
           "worker-to-runtime updates, ModularKcp / ModularTcp"},
          {"BM_UpdatesToRuntime/0/real_time", "BM_UpdatesToRuntime/2/real_time",
           "worker-to-runtime updates, ModularKcp DTLS / ModularTcp"},
          {"BM_OpsToWorker/0/real_time", "BM_OpsToWorker/1/real_time",
           "runtime-to-worker ops, ModularKcp / ModularTcp"},
          {"BM_OpsToWorker/0/real_time", "BM_OpsToWorker/2/real_time",
           "runtime-to-worker ops, ModularKcp DTLS / ModularTcp"},
          // Secured against secured: DTLS / ModularTcp over TLS.
          {"BM_UpdatesToRuntime/5/real_time", "BM_UpdatesToRuntime/2/real_time",
           "worker-to-runtime updates, ModularKcp DTLS / ModularTcp TLS"},
          {"BM_OpsToWorker/5/real_time", "BM_OpsToWorker/2/real_time",
           "runtime-to-worker ops, ModularKcp DTLS / ModularTcp TLS"},
      },
      3);
  // Latency: with 5 % loss / without, same relay (target: p99 at most 3).
  // The console reporter leaves its colour reset at the start of a line.
  std::printf("\n");
  PrintRoundTripRatio(kKcpInsecure, "ModularKcp default configuration (10 ms minimum RTO, no erasure coding)");
  PrintRoundTripRatio(kKcpDtls, "ModularKcp DTLS, default configuration");
  PrintRoundTripRatio(kKcpFec, "ModularKcp, one recovery packet per datagram, 10 ms minimum RTO");
  PrintRoundTripRatio(kKcpLatency,
                      "ModularKcp latency-sensitive configuration (two recovery packets per datagram, "
                      "2 ms minimum RTO)");
  return rc;
}
