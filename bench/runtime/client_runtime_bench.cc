// Throughput of 256-byte messages through the client runtime (its shard and
// dispatch threads) to and from the test runtime over loopback, plain TCP
// and TLS, with the default flow-control window (what a user runs with) and
// with a 4 MiB one. The anchor is a plain loopback TCP socket pair carrying
// the same messages with a varint length prefix (one writer thread, one
// reader) packed into 64 KiB writes, as the runtime packs them, over TLS
// (OpenSSL) for the TLS rows; one `send` per message is kept as a second
// anchor. Every row runs three times, all in random order; the ratios
// (our throughput / the anchor's, of the medians) are printed at the end in
// wall time and in the CPU time of the whole process (every thread of
// either side).
#include <benchmark/benchmark.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "bench/plain_socket_pair.h"
#include "bench/ratio_reporter.h"
#include "shunt/protocol_factory/protocol_factory.h"
#include "shunt/runtime/client_connection_manager.h"
#include "tests/runtime/test_runtime.h"

namespace {

using namespace quendalith;
using quendalith::testing::Bytes;
using quendalith::testing::TestRuntime;

constexpr std::size_t kMessage = 256;
constexpr int kBatch = 2048;

void BM_PlainSockets(benchmark::State& state) {
  bench::PlainSocketPair pair(kMessage);
  for (auto _ : state) {
    const int target = pair.received().load() + kBatch;
    for (int i = 0; i < kBatch; ++i) pair.Write();
    if (!bench::WaitUntil(pair.received(), target)) state.SkipWithError("messages lost");
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

// Argument: TLS (1) or plain (0).
void BM_BatchedSockets(benchmark::State& state) {
  const auto certificate = bench::TestCertificate::Make();
  bench::PlainSocketPair pair(kMessage, state.range(0) != 0 ? &certificate : nullptr);
  if (!pair.ready()) return state.SkipWithError("no TLS pair");
  for (auto _ : state) {
    const int target = pair.received().load() + kBatch;
    pair.WriteBatched(kBatch);
    if (!bench::WaitUntil(pair.received(), target)) state.SkipWithError("messages lost");
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

// --- The client runtime against the test runtime.

struct Pair {
  // `wide_window`: a 4 MiB flow-control window instead of the default.
  Pair(bool tls, bool wide_window) {
    TestRuntime::Options options;
    if (tls) {
      const auto certificate = bench::TestCertificate::Make();
      options.certificate = certificate.certificate;
      options.private_key = certificate.private_key;
    }
    runtime = TestRuntime::Start(options);
    shunt::WorkerConfiguration worker_configuration;
    worker_configuration.worker_id = "bench";
    worker = &runtime->AddWorker("bench", worker_configuration);
    worker->SetResponder([this](std::span<const std::uint8_t>, std::vector<Bytes>&) {
      upstream.fetch_add(1);
      return true;
    });
    static shunt::protocol::ProtocolFactoryImpl factory;
    shunt::ClientConnectionManager::Parameters p;
    p.protocol_factory = &factory;
    auto logger = std::make_shared<logging::Logger>(logging::LogsinkConfigs{});
    manager = std::move(shunt::ClientConnectionManager::Create(p, logger).value());
    shunt::ClientConnectionParameters c;
    c.session_token = "bench";
    c.security_layer = tls ? 1 : 0;
    if (tls) c.deployment_certificate = qsl::string(options.certificate);
    c.requested_settings.tcp_settings.emplace();
    if (wide_window) c.requested_settings.flow_control = shunt::ProtocolSettings_FlowControl{1 << 22, 1 << 22};
    shunt::Connection::Callbacks callbacks;
    callbacks.message_callback = [this](qsl::small_devector<unsigned char, 0>&&) {
      downstream.fetch_add(1);
    };
    auto future = manager->InitiateClientConnection("127.0.0.1", runtime->port(), c, logger,
                                                    callbacks, {});
    std::atomic<bool> done{false};
    future.OnComplete([&](shunt::ConnectionResult r) {
      if (r.ok()) connection = std::move(r.value());
      done.store(true);
    });
    while (!done.load()) std::this_thread::yield();
  }
  ~Pair() {
    connection = shunt::Connection();
    manager.reset();
  }

  std::unique_ptr<TestRuntime> runtime;
  TestRuntime::Worker* worker = nullptr;
  qsl::unique_ptr<shunt::ClientConnectionManager> manager;
  shunt::Connection connection;
  std::atomic<int> upstream{0};
  std::atomic<int> downstream{0};
};

// Arguments: TLS (1) or plain (0); default window (0) or 4 MiB (1).
void BM_RuntimeUpstream(benchmark::State& state) {
  Pair pair(state.range(0) != 0, state.range(1) != 0);
  if (pair.connection.empty()) return state.SkipWithError("no connection");
  const std::vector<std::uint8_t> message(kMessage, 0x5a);
  for (auto _ : state) {
    const int target = pair.upstream.load() + kBatch;
    for (int i = 0; i < kBatch; ++i) pair.connection.SendRaw(message.data(), message.size(), 0, true);
    pair.connection.Flush();
    if (!bench::WaitUntil(pair.upstream, target)) state.SkipWithError("messages lost");
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_RuntimeDownstream(benchmark::State& state) {
  Pair pair(state.range(0) != 0, state.range(1) != 0);
  if (pair.connection.empty()) return state.SkipWithError("no connection");
  const std::vector<std::uint8_t> message(kMessage, 0x5a);
  for (auto _ : state) {
    const int target = pair.downstream.load() + kBatch;
    for (int i = 0; i < kBatch; ++i) pair.worker->Send(message, false);
    pair.worker->Send(message, true);
    if (!bench::WaitUntil(pair.downstream, target + 1)) state.SkipWithError("messages lost");
  }
  state.SetItemsProcessed(state.iterations() * (kBatch + 1));
}

BENCHMARK(BM_PlainSockets)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_BatchedSockets)->Arg(0)->Arg(1)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_RuntimeUpstream)->ArgsProduct({{0, 1}, {0, 1}})->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_RuntimeDownstream)->ArgsProduct({{0, 1}, {0, 1}})->UseRealTime()->MeasureProcessCPUTime();

}  // namespace

int main(int argc, char** argv) {
  // Each ratio is the anchor's time over ours: our share of its throughput.
  quendalith::bench::WallAndCpuRatios ratios;
  const std::string clocks = "/process_time/real_time";
  for (const char* window : {"0", "1"}) {
    const std::string window_name = *window == '0' ? "default window" : "4 MiB window";
    for (const char* tls : {"0", "1"}) {
      const std::string args = std::string("/") + tls + "/" + window + clocks;
      const std::string anchor = std::string("BM_BatchedSockets/") + tls + clocks;
      const std::string over = *tls == '0' ? "" : " over TLS";
      const std::string pair = *tls == '0' ? "batched plain socket" : "batched TLS socket";
      ratios.Add(anchor, "BM_RuntimeUpstream" + args,
          "worker-to-runtime throughput" + over + ", " + window_name + ", runtime / " + pair);
      ratios.Add(anchor, "BM_RuntimeDownstream" + args,
          "runtime-to-worker throughput" + over + ", " + window_name + ", runtime / " + pair);
    }
  }
  // The second anchor, one send per message.
  ratios.Add("BM_PlainSockets" + clocks, "BM_RuntimeUpstream/0/1" + clocks,
      "worker-to-runtime throughput, 4 MiB window, runtime / plain socket, one send per message");
  ratios.Add("BM_PlainSockets" + clocks, "BM_RuntimeDownstream/0/1" + clocks,
      "runtime-to-worker throughput, 4 MiB window, runtime / plain socket, one send per message");
  return quendalith::bench::RunWithRatios(argc, argv, ratios.ratios(), 3);
}
