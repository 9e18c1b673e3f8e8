// A worker through the C API against the test runtime on loopback, plain
// TCP and TLS: 256-byte component updates from the worker to the runtime,
// updates from the runtime becoming ops at the worker, and command round
// trips (p50 and p99 as counters; a second argument of 1 sets the upstream
// flush delay to 0, leaving the latency of the layers alone). Beside them,
// in the same run, three anchors carrying the same 256-byte messages: a
// plain TCP socket pair with the same kind of framing making one `send` per
// message, the same pair packing its frames into 64 KiB writes (the cost
// floor), and ENet's reliable messages; the batched pair also over TLS
// (OpenSSL), beside which the TLS rows are measured too. Every ratio
// (our throughput / the anchor's) is printed at the end.
//
// Two measures of throughput. A burst (the rows without a suffix) sends one
// batch of 1024 and waits until the last message is taken before the next:
// it adds every thread's wake-up to each batch. Sustained rows keep
// kInFlight batches under way, the writer one batch ahead of what was
// taken, as a steady stream does; the batched pair is measured the same
// way for their ratios. The rows named ...Loaded repeat the bursts while
// every core is kept busy by another thread (see CpuLoad).
//
// The worker rows take two arguments: TLS (1) or plain (0), and the flow
// control window: 0 is the library's default (what a user runs with), 1 a
// 4 MiB window with room for several batches in flight, as the plain socket
// has.
// Every row runs three times, all in random order, so that ours and the
// anchor's runs alternate; the ratios printed at the end are of the medians,
// in wall time and (but for the loaded rows) in the CPU time of the whole
// process, every thread of either side.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#ifdef QW_BENCH_ENET
#include "bench/enet_pair.h"
#endif
#include "bench/command_response.h"
#include "bench/cpu_load.h"
#include "bench/plain_socket_pair.h"
#include "bench/ratio_reporter.h"
#include "bench/worker_connect.h"
#include "bench/worker_updates.h"
#include "quendalith/c_schema.h"
#include "quendalith/c_worker.h"
#include "tests/runtime/test_runtime.h"
#include "tests/runtime/wire_message.h"

namespace {

using namespace worker::c;  // NOLINT: the C API, as a worker calls it
using quendalith::bench::PlainSocketPair;
using quendalith::bench::WaitUntil;
using quendalith::testing::Bytes;
using quendalith::testing::FindField;
using quendalith::testing::TestRuntime;
using quendalith::testing::WireMessage;

constexpr std::size_t kMessage = 256;
constexpr int kBatch = 1024;
constexpr std::uint32_t kComponent = 1000;
constexpr std::int64_t kEntity = 100;
// Batches under way in the sustained rows.
constexpr int kInFlight = 3;
const std::string kPayload(kMessage - 16, 'p');  // a 256-byte envelope, roughly

// One worker connected through the C API to a test runtime.
struct WorkerPair {
  WorkerPair(bool tls, bool wide_window, bool no_flush_delay = false) {
    TestRuntime::Options options;
    quendalith::bench::TestCertificate certificate;
    if (tls) {
      certificate = quendalith::bench::TestCertificate::Make();
      options.certificate = certificate.certificate;
      options.private_key = certificate.private_key;
    }
    runtime = TestRuntime::Start(options);
    if (runtime == nullptr) return;
    quendalith::shunt::WorkerConfiguration configuration;
    configuration.worker_id = "bench";
    worker = &runtime->AddWorker("bench", configuration);
    worker->SetResponder([this](std::span<const std::uint8_t> message, std::vector<Bytes>& replies) {
      const std::string_view bytes(reinterpret_cast<const char*>(message.data()), message.size());
      if (FindField(bytes, 4)) {  // a component update
        quendalith::bench::Raise(upstream);
        return true;
      }
      if (auto begin = FindField(bytes, 9)) {  // a command request: answer it
        replies.push_back(quendalith::bench::CommandResponseTo(begin->bytes, kComponent));
        return true;
      }
      return true;  // metrics and the rest: dropped
    });

    Worker_ConnectionParameters parameters = Worker_DefaultConnectionParameters();
    parameters.network.connection_type = WORKER_NETWORK_CONNECTION_TYPE_MODULAR_TCP;
    parameters.network.modular_tcp.security_type =
        tls ? WORKER_NETWORK_SECURITY_TYPE_TLS : WORKER_NETWORK_SECURITY_TYPE_INSECURE;
    parameters.built_in_metrics_report_period_millis = 0;
    if (wide_window) parameters.network.modular_tcp.flow_control = &window;
    if (no_flush_delay) parameters.network.modular_tcp.upstream_flush_delay_millis = 0;
    std::memset(&vtable, 0, sizeof vtable);
    parameters.default_component_vtable = &vtable;
    connection =
        quendalith::bench::ConnectDirect(runtime->port(), parameters, "bench", certificate.certificate);
    if (connection == nullptr) return;
    // The entity and component the updates are about.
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
  // Polls until `count` more ops of `type` arrived; false if not.
  bool CountOps(std::uint8_t type, int count) { return CountOpsUpTo(type, counted[type] + count); }

  // Polls until `total` ops of `type` arrived since the pair was made (at
  // most 20 s between two ops); false if not. Every op of a list counts,
  // also those past the batch a caller waits for.
  bool CountOpsUpTo(std::uint8_t type, long long total) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (counted[type] < total) {
      if (std::chrono::steady_clock::now() > end) return false;
      Worker_OpList* list = Worker_Connection_GetOpList(connection, 1);
      if (list->op_count != 0) end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      for (std::uint32_t i = 0; i < list->op_count; ++i) ++counted[list->ops[i].op_type];
      Worker_OpList_Destroy(list);
    }
    return true;
  }

  // The wide window: room for several batches in flight.
  Worker_FlowControlParameters window{1u << 22, 1u << 22};
  Worker_ComponentVtable vtable{};
  std::unique_ptr<TestRuntime> runtime;
  TestRuntime::Worker* worker = nullptr;
  Worker_Connection* connection = nullptr;
  std::atomic<int> upstream{0};
  long long counted[256] = {};  // ops taken so far, by op type
  bool ready = false;
};

void BM_PlainSockets(benchmark::State& state) {
  PlainSocketPair pair(kMessage);
  for (auto _ : state) {
    const int target = pair.received().load() + kBatch;
    for (int i = 0; i < kBatch; ++i) pair.Write();
    if (!WaitUntil(pair.received(), target)) state.SkipWithError("messages lost");
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

// The batched pair, plain or (argument 1) over TLS with OpenSSL:
// the rows over TLS are also compared with the latter, what TLS costs
// the cost floor itself.
const quendalith::bench::TestCertificate* AnchorCertificate(bool tls) {
  static const quendalith::bench::TestCertificate made = quendalith::bench::TestCertificate::Make();
  return tls ? &made : nullptr;
}

void BM_BatchedSockets(benchmark::State& state) {
  PlainSocketPair pair(kMessage, AnchorCertificate(state.range(0) != 0));
  if (!pair.ready()) return state.SkipWithError("no TLS pair");
  for (auto _ : state) {
    const int target = pair.received().load() + kBatch;
    pair.WriteBatched(kBatch);
    if (!WaitUntil(pair.received(), target)) state.SkipWithError("messages lost");
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_BatchedSocketsSustained(benchmark::State& state) {
  PlainSocketPair pair(kMessage, AnchorCertificate(state.range(0) != 0));
  if (!pair.ready()) return state.SkipWithError("no TLS pair");
  for (int i = 0; i < kInFlight; ++i) pair.WriteBatched(kBatch);
  int taken = 0;
  for (auto _ : state) {
    pair.WriteBatched(kBatch);
    taken += kBatch;
    if (!WaitUntil(pair.received(), taken)) state.SkipWithError("messages lost");
  }
  if (!WaitUntil(pair.received(), taken + kInFlight * kBatch)) state.SkipWithError("messages lost");
  state.SetItemsProcessed(state.iterations() * kBatch);
}

#ifdef QW_BENCH_ENET
void BM_EnetReliable(benchmark::State& state) {
  quendalith::bench::EnetPair pair(kMessage);
  if (!pair.ready()) return state.SkipWithError("no ENet connection");
  for (auto _ : state) {
    if (!pair.Transfer(kBatch)) state.SkipWithError("messages lost");
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_EnetReliable)->UseRealTime()->MeasureProcessCPUTime();
#endif

// One 256-byte update from the user's thread, as a worker sends it.
void SendUpdate(Worker_Connection* connection) {
  quendalith::bench::SendBytesUpdate(connection, kEntity, kComponent, kPayload);
}

void BM_WorkerUpdatesToRuntime(benchmark::State& state) {
  WorkerPair pair(state.range(0) != 0, state.range(1) != 0);
  if (!pair.ready) return state.SkipWithError("no connection");
  double sending_us = 0;
  double drain_us = 0;
  double arrived_share = 0;
  for (auto _ : state) {
    const int target = pair.upstream.load() + kBatch;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kBatch; ++i) SendUpdate(pair.connection);
    sending_us += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    // The plain socket writes at once; without this the batch would wait
    // for the upstream flush delay, which the coarse clock stretches.
    const int arrived_before_flush = pair.upstream.load() - (target - kBatch);
    arrived_share += arrived_before_flush;
    const auto flushed = std::chrono::steady_clock::now();
    Worker_Connection_Alpha_Flush(pair.connection);
    if (!WaitUntil(pair.upstream, target)) state.SkipWithError("updates lost");
    drain_us += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - flushed).count();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  // Per update: time the user's thread spends in the send calls, time from
  // the flush to the last arrival, and the share that had already arrived
  // at the runtime when the flush was asked for (how much of the path ran
  // alongside the send calls).
  state.counters["send_call_us"] = sending_us / static_cast<double>(state.iterations() * kBatch);
  state.counters["drain_us"] = drain_us / static_cast<double>(state.iterations() * kBatch);
  state.counters["arrived"] = arrived_share / static_cast<double>(state.iterations() * kBatch);
}

// One batch of updates from the user's thread, then the flush.
void SendUpdateBatch(Worker_Connection* connection) {
  quendalith::bench::SendBytesUpdates(connection, kBatch, kEntity, kComponent, kPayload);
}

void BM_WorkerUpdatesToRuntimeSustained(benchmark::State& state) {
  WorkerPair pair(state.range(0) != 0, state.range(1) != 0);
  if (!pair.ready) return state.SkipWithError("no connection");
  for (int i = 0; i < kInFlight; ++i) SendUpdateBatch(pair.connection);
  int taken = 0;
  for (auto _ : state) {
    SendUpdateBatch(pair.connection);
    taken += kBatch;
    if (!WaitUntil(pair.upstream, taken)) state.SkipWithError("updates lost");
  }
  if (!WaitUntil(pair.upstream, taken + kInFlight * kBatch)) state.SkipWithError("updates lost");
  state.SetItemsProcessed(state.iterations() * kBatch);
}

// The runtime's side of the downstream benchmark. In a deployment the runtime
// is another process: its sends run on a thread of their own, alongside the
// worker's polls, as the anchor pair's writer runs beside its reader.
class RuntimeFeeder {
 public:
  RuntimeFeeder(TestRuntime::Worker& worker, std::vector<std::uint8_t> message)
      : worker_(worker), message_(std::move(message)), thread_([this] { Run(); }) {}
  ~RuntimeFeeder() {
    stop_.store(true);
    thread_.join();
  }
  // Starts sending one batch (the last message flushes it).
  void SendBatch() { quendalith::bench::Raise(asked_); }
  // Waits until every batch asked for is sent; returns when the last send
  // of them ended.
  std::chrono::steady_clock::time_point WaitSent() {
    (void)WaitUntil(done_, asked_.load());
    return last_sent_;
  }
  double sending_us() const { return sending_us_; }

 private:
  // Waits for the next batch as the anchors' threads wait for theirs
  // (awake: a sleeping feeder would add its own wake-up to every batch;
  // asleep under CPU load, see counter_wait.h).
  void Run() {
    while (!stop_.load()) {
      const int asked = asked_.load();
      if (done_.load() == asked) {
        quendalith::bench::WaitStep(asked_, asked, asked + 1);
        continue;
      }
      const auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < kBatch; ++i) worker_.Send(message_, i + 1 == kBatch);
      const auto sent = std::chrono::steady_clock::now();
      sending_us_ += std::chrono::duration<double, std::micro>(sent - start).count();
      last_sent_ = sent;
      quendalith::bench::Raise(done_);  // publishes the two fields above
    }
  }

  TestRuntime::Worker& worker_;
  const std::vector<std::uint8_t> message_;
  std::atomic<int> asked_{0};
  std::atomic<int> done_{0};
  std::atomic<bool> stop_{false};
  double sending_us_ = 0;
  std::chrono::steady_clock::time_point last_sent_;
  std::thread thread_;  // last: starts once the rest is set
};

// The component update the runtime sends, as it writes it.
std::vector<std::uint8_t> RuntimeUpdateMessage() {
  const WireMessage update = WireMessage().Message(
      2, WireMessage().Message(kComponent, WireMessage().Bytes(1, kPayload)));
  const WireMessage body =
      WireMessage().Varint(1, kEntity).Varint(2, kComponent).Bytes(3, update.view());
  return WireMessage().Message(8, body).bytes();
}

void BM_RuntimeUpdatesToWorker(benchmark::State& state) {
  WorkerPair pair(state.range(0) != 0, state.range(1) != 0);
  if (!pair.ready) return state.SkipWithError("no connection");
  RuntimeFeeder feeder(*pair.worker, RuntimeUpdateMessage());
  double drain_us = 0;
  for (auto _ : state) {
    feeder.SendBatch();
    if (!pair.CountOps(WORKER_OP_TYPE_COMPONENT_UPDATE, kBatch)) state.SkipWithError("ops lost");
    const auto sent = feeder.WaitSent();
    drain_us += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - sent).count();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  // Per update: time the runtime's sends take on its thread, and time from
  // the last send to the last op taken (the part of the path that did not
  // run alongside the sends).
  const double updates = static_cast<double>(state.iterations() * kBatch);
  state.counters["runtime_send_us"] = feeder.sending_us() / updates;
  state.counters["drain_us"] = drain_us / updates;
}

void BM_RuntimeUpdatesToWorkerSustained(benchmark::State& state) {
  WorkerPair pair(state.range(0) != 0, state.range(1) != 0);
  if (!pair.ready) return state.SkipWithError("no connection");
  RuntimeFeeder feeder(*pair.worker, RuntimeUpdateMessage());
  for (int i = 0; i < kInFlight; ++i) feeder.SendBatch();
  long long taken = 0;
  for (auto _ : state) {
    feeder.SendBatch();
    taken += kBatch;
    if (!pair.CountOpsUpTo(WORKER_OP_TYPE_COMPONENT_UPDATE, taken)) state.SkipWithError("ops lost");
  }
  if (!pair.CountOpsUpTo(WORKER_OP_TYPE_COMPONENT_UPDATE, taken + kInFlight * kBatch)) {
    state.SkipWithError("ops lost");
  }
  feeder.WaitSent();
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_CommandRoundTrip(benchmark::State& state) {
  WorkerPair pair(state.range(0) != 0, false, state.range(1) != 0);
  if (!pair.ready) return state.SkipWithError("no connection");
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    Worker_CommandRequest request{};
    request.component_id = kComponent;
    request.command_index = 1;
    request.schema_type = Schema_CreateCommandRequest();
    Worker_Connection_SendCommandRequest(pair.connection, kEntity, &request, nullptr, nullptr);
    if (!pair.CountOps(WORKER_OP_TYPE_COMMAND_RESPONSE, 1)) {
      state.SkipWithError("no response");
      break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(
                         std::chrono::steady_clock::now() - start)
                         .count());
  }
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

BENCHMARK(BM_PlainSockets)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_BatchedSockets)->Arg(0)->Arg(1)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_BatchedSocketsSustained)->Arg(0)->Arg(1)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_WorkerUpdatesToRuntime)->ArgsProduct({{0, 1}, {0, 1}})->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_RuntimeUpdatesToWorker)->ArgsProduct({{0, 1}, {0, 1}})->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_WorkerUpdatesToRuntimeSustained)->ArgsProduct({{0, 1}, {0, 1}})->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_RuntimeUpdatesToWorkerSustained)->ArgsProduct({{0, 1}, {0, 1}})->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_CommandRoundTrip)->ArgsProduct({{0, 1}, {0, 1}})->UseRealTime();

// A row with every core kept busy by a thread at normal priority for its
// duration (as a game server's own threads keep them), its waits asleep.
template <void (*Row)(benchmark::State&)>
void UnderLoad(benchmark::State& state) {
  const quendalith::bench::CpuLoad load;
  Row(state);
}
BENCHMARK(UnderLoad<BM_BatchedSockets>)->Name("BM_BatchedSocketsLoaded")->Arg(0)->UseRealTime();
#ifdef QW_BENCH_ENET
BENCHMARK(UnderLoad<BM_EnetReliable>)->Name("BM_EnetReliableLoaded")->UseRealTime();
#endif
BENCHMARK(UnderLoad<BM_WorkerUpdatesToRuntime>)
    ->Name("BM_WorkerUpdatesToRuntimeLoaded")->ArgsProduct({{0, 1}, {0, 1}})->UseRealTime();
BENCHMARK(UnderLoad<BM_RuntimeUpdatesToWorker>)
    ->Name("BM_RuntimeUpdatesToWorkerLoaded")->ArgsProduct({{0, 1}, {0, 1}})->UseRealTime();

// Every ratio is our throughput / the anchor's (the anchor's time per batch
// / ours), for both windows, plain and TLS, both directions. Targets: at
// least 0.25 of the batched pair and 1.2 of ENet.
std::vector<quendalith::bench::Ratio> Ratios(std::deque<std::string>& names) {
  std::vector<quendalith::bench::Ratio> ratios;
  // Rows that measure process CPU are named ".../process_time/real_time"
  // and have a second line in CPU time; the loaded rows do not (the load's
  // threads would count).
  auto add = [&](std::string anchor, std::string ours, std::string what) {
    const auto cpu_measured = [](const std::string& row) { return row.find("Loaded") == std::string::npos; };
    const bool cpu = cpu_measured(anchor) && cpu_measured(ours);
    const auto named = [&](std::string row, const char* clock) {
      const std::string wall = "/real_time";
      if (cpu && row.size() > wall.size() && row.compare(row.size() - wall.size(), wall.size(), wall) == 0) {
        row.insert(row.size() - wall.size(), "/process_time");
      }
      return names.emplace_back(row.append(clock)).c_str();
    };
    for (const char* clock : {"", "#cpu"}) {
      if (*clock != '\0' && !cpu) break;
      const char* a = named(anchor, clock);
      const char* o = named(ours, clock);
      ratios.push_back({a, o, names.emplace_back(what + (*clock ? " (process CPU)" : "")).c_str()});
    }
  };
  struct Path {
    const char* row;
    const char* what;
  };
  const Path paths[] = {{"WorkerUpdatesToRuntime", "worker-to-runtime updates"},
                        {"RuntimeUpdatesToWorker", "runtime-to-worker ops"}};
  for (int window = 0; window < 2; ++window) {
    const std::string window_name = window == 0 ? "default window" : "4 MiB window";
    for (const Path& path : paths) {
      for (int tls = 0; tls < 2; ++tls) {
        // Built with append: GCC 12 warns (falsely) about "literal" + std::string.
        std::string args("/");
        args.append(std::to_string(tls)).append("/").append(std::to_string(window)).append("/real_time");
        const std::string what =
            window_name + ": " + path.what + (tls != 0 ? " over TLS" : "") + ", C API / ";
        const std::string burst = std::string("BM_") + path.row + args;
        add("BM_PlainSockets/real_time", burst, what + "plain socket");
        add("BM_BatchedSockets/0/real_time", burst, what + "batched plain socket");
        if (tls != 0) add("BM_BatchedSockets/1/real_time", burst, what + "batched TLS socket");
        add("BM_EnetReliable/real_time", burst, what + "ENet reliable");
        const std::string sustained = std::string("BM_") + path.row + "Sustained" + args;
        add("BM_BatchedSocketsSustained/0/real_time", sustained, "sustained, " + what + "batched plain socket");
        if (tls != 0) {
          add("BM_BatchedSocketsSustained/1/real_time", sustained, "sustained, " + what + "batched TLS socket");
        }
        const std::string loaded = std::string("BM_") + path.row + "Loaded" + args;
        add("BM_BatchedSocketsLoaded/0/real_time", loaded, "under CPU load, " + what + "batched plain socket");
        add("BM_EnetReliableLoaded/real_time", loaded, "under CPU load, " + what + "ENet reliable");
      }
    }
  }
  // The anchors against each other, throughput over throughput.
  add("BM_BatchedSockets/0/real_time", "BM_BatchedSockets/1/real_time",
      "batched TLS socket / batched plain socket");
  add("BM_PlainSockets/real_time", "BM_BatchedSockets/0/real_time",
      "batched plain socket / plain socket one send per message");
  add("BM_EnetReliable/real_time", "BM_BatchedSockets/0/real_time",
      "batched plain socket / ENet reliable");
  return ratios;
}

}  // namespace

int main(int argc, char** argv) {
  std::deque<std::string> names;
  return quendalith::bench::RunWithRatios(argc, argv, Ratios(names), 3);
}
