// The connection cores' share of a worker's upstream, without sockets or
// threads: a client core packs runs of 256-byte messages with the TCP
// protocol into payloads (what the writer thread does per message), and a
// server core takes those payloads in and hands the messages out in runs
// (what the runtime's shard thread does). Each side is timed alone, per
// batch of 1024 messages; the anchor is a memcpy of the same bytes. A third
// row sends one message per call, as a runtime sends its updates. The rows
// run three times each in random order; the ratios of the medians (ours /
// memcpy, time per batch) are printed at the end.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "bench/ratio_reporter.h"
#include "foundations/logger.h"
#include "shunt/protocol_factory/protocol_factory.h"
#include "shunt/protocols/tcp_protocol.h"
#include "shunt/runtime/connection_impl.h"
#include "shunt/runtime/connection_message.h"
#include "shunt/runtime/raw_send.h"
#include "shunt/runtime/transport.h"

namespace {

using namespace quendalith;
using namespace quendalith::shunt;
using namespace quendalith::shunt::connection;

constexpr std::size_t kMessage = 256;
constexpr int kBatch = 1024;
constexpr std::size_t kRun = 64;

struct NoCallbacks final : ConnectionManagerCallbacks {
  void OnConnectionSuccess(const WorkerConfiguration&, std::uint64_t) override {}
  void OnConnectionFailure(const ErrorT<ErrorCode>&) override {}
  void OnDataReady() override {}
  void OnDisconnect(const ErrorT<ErrorCode>&) override {}
};

// Keeps what the core sends, for the other core to take in.
struct CapturingTransport final : Transport {
  std::vector<qsl::small_devector<std::uint8_t>>* out;
  explicit CapturingTransport(std::vector<qsl::small_devector<std::uint8_t>>* o) : out(o) {}
  const void* key() const override { return this; }
  qsl::string description() const override { return "memory"; }
  std::uint64_t payload_mtu() const override { return 1u << 30; }
  bool is_reliable() const override { return true; }
  void Initiate() override {}
  void Cancel() override {}
  void ApplyProtocolSettings(bool, const ProtocolSettings&) override {}
  void Send(qsl::small_devector<std::uint8_t> payload, std::uint64_t) override {
    out->push_back(std::move(payload));
  }
};

struct Core {
  Core(bool server, logging::Logger& log, std::vector<qsl::small_devector<std::uint8_t>>* sent)
      : logger(std::shared_ptr<logging::Logger>(&log, [](logging::Logger*) {})),
        metrics(std::make_shared<InternalMetrics>()),
        core(logger, metrics, manager_metrics, server, callbacks,
             *reinterpret_cast<GlobalProtocolState*>(&state)) {
    core.transport() = qsl::make_unique<CapturingTransport>(sent);
  }
  std::shared_ptr<logging::Logger> logger;
  std::shared_ptr<InternalMetrics> metrics;
  InternalMetrics manager_metrics;
  NoCallbacks callbacks;
  alignas(16) unsigned char state[16] = {};
  ConnectionImpl core;
};

// Hands every captured payload to `to` as the connection manager hands a
// connected peer's data: a view of the TCP layer's read buffer.
void Deliver(std::vector<qsl::small_devector<std::uint8_t>>& payloads, ConnectionImpl& to) {
  for (auto& p : payloads) {
    auto parsed = ParseConnectionMessage(p.span());
    if (!parsed.ok()) continue;
    to.ReceivePayloadView(p.span().subspan(parsed->header_size), 0, parsed->message.payload_type);
  }
  payloads.clear();
}

struct Path {
  logging::Logger logger{logging::LogsinkConfigs{}};
  std::vector<qsl::small_devector<std::uint8_t>> upstream, downstream;
  Core client{false, logger, &upstream}, server{true, logger, &downstream};
  protocol::ProtocolFactoryImpl factory;
  std::vector<std::uint8_t> message = std::vector<std::uint8_t>(kMessage, 0x5a);
  std::vector<RawSend> run = std::vector<RawSend>(kRun, RawSend{{message.data(), message.size()}, 0});
  qsl::vector<qsl::small_devector<std::uint8_t>> received;

  Path() {
    ProtocolSettings s;
    s.tcp_settings.emplace();
    s.tcp_settings->client = {1, 1000};
    s.tcp_settings->server = {1, 1000};
    s.flow_control = ProtocolSettings_FlowControl{1 << 22, 1 << 22};
    auto internal = InternalSettings::ShuntBinaryInternalSettings();
    (void)client.core.InstantiateProtocol(factory, s, internal);
    (void)server.core.InstantiateProtocol(factory, s, internal);
  }
  // One batch: returns the seconds the send side and the receive side took.
  // `single`: one message per call instead of runs.
  std::pair<double, double> Batch(bool single = false) {
    using Clock = std::chrono::steady_clock;
    const auto t0 = Clock::now();
    if (single) {
      for (int i = 0; i < kBatch; ++i) client.core.SendRawMessage(run[0].bytes, 0, false);
    } else {
      for (int i = 0; i < kBatch; i += kRun) client.core.SendRawMessages(run, false);
    }
    client.core.Flush();
    const auto t1 = Clock::now();
    std::size_t count = 0;
    Deliver(upstream, server.core);
    while (true) {
      received.clear();
      const std::size_t n = server.core.ReceiveRawMessages(received, 256);
      if (n == 0) break;
      count += n;
    }
    const auto t2 = Clock::now();
    // Credit back to the client, untimed.
    Deliver(downstream, client.core);
    if (count != kBatch) return {-1, -1};
    return {std::chrono::duration<double>(t1 - t0).count(),
            std::chrono::duration<double>(t2 - t1).count()};
  }
};

void BM_CoreSend(benchmark::State& state) {
  Path path;
  for (auto _ : state) {
    const auto [send, receive] = path.Batch();
    if (send < 0) return state.SkipWithError("messages lost");
    state.SetIterationTime(send);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_CoreSend)->UseManualTime();

void BM_CoreSendSingle(benchmark::State& state) {
  Path path;
  for (auto _ : state) {
    const auto [send, receive] = path.Batch(/*single=*/true);
    if (send < 0) return state.SkipWithError("messages lost");
    state.SetIterationTime(send);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_CoreSendSingle)->UseManualTime();

void BM_CoreReceive(benchmark::State& state) {
  Path path;
  for (auto _ : state) {
    const auto [send, receive] = path.Batch();
    if (send < 0) return state.SkipWithError("messages lost");
    state.SetIterationTime(receive);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_CoreReceive)->UseManualTime();

// The anchor: the same bytes copied once into a buffer.
void BM_Memcpy(benchmark::State& state) {
  std::vector<std::uint8_t> message(kMessage, 0x5a);
  std::vector<std::uint8_t> buffer(kMessage * kBatch);
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) std::memcpy(buffer.data() + i * kMessage, message.data(), kMessage);
    benchmark::DoNotOptimize(buffer.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_Memcpy);

}  // namespace

int main(int argc, char** argv) {
  return quendalith::bench::RunWithRatios(
      argc, argv,
      {{"BM_CoreSend/manual_time", "BM_Memcpy", "core send / memcpy time ratio (1024 messages in runs)"},
       {"BM_CoreSendSingle/manual_time", "BM_Memcpy",
        "core send / memcpy time ratio (1024 messages, one per call)"},
       {"BM_CoreReceive/manual_time", "BM_Memcpy", "core receive / memcpy time ratio (1024 messages)"}},
      3);
}
