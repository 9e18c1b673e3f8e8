// Throughput of 256-byte messages through the client runtime (its shard and
// dispatch threads) to and from the test runtime over loopback, plain TCP
// and TLS, beside a plain loopback TCP socket pair carrying the same
// messages with a varint length prefix (one writer thread, one reader).
#include <benchmark/benchmark.h>

#include <atomic>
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

// --- The client runtime against the test runtime.

struct Pair {
  explicit Pair(bool tls) {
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
    c.requested_settings.flow_control = shunt::ProtocolSettings_FlowControl{1 << 22, 1 << 22};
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

void BM_RuntimeUpstream(benchmark::State& state) {
  Pair pair(state.range(0) != 0);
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
  Pair pair(state.range(0) != 0);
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

BENCHMARK(BM_PlainSockets)->UseRealTime();
BENCHMARK(BM_RuntimeUpstream)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_RuntimeDownstream)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return quendalith::bench::RunWithRatios(
      argc, argv,
      {
          {"BM_PlainSockets/real_time", "BM_RuntimeUpstream/0/real_time",
           "worker-to-runtime throughput, runtime / plain socket"},
          {"BM_PlainSockets/real_time", "BM_RuntimeUpstream/1/real_time",
           "worker-to-runtime throughput over TLS, runtime / plain socket"},
          {"BM_PlainSockets/real_time", "BM_RuntimeDownstream/0/real_time",
           "runtime-to-worker throughput, runtime / plain socket"},
          {"BM_PlainSockets/real_time", "BM_RuntimeDownstream/1/real_time",
           "runtime-to-worker throughput over TLS, runtime / plain socket"},
      },
      3);
}
