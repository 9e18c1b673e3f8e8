// 256-byte component updates from a worker through the C API, over the
// legacy "Tcp" type to the test bridge and over "ModularTcp" to the test
// runtime, beside a plain loopback TCP pair with the same framing (a
// LEB128 length prefix) whose writer sends each batch in one large write.
// All three run in the same process; the ratios are printed at the end
// (plain time / ours: 1 is as fast as the plain pair, target at least 0.7).
// The legacy TCP transport alone (Send on one end, Recv on the other, no C
// API, pipeline or bridge session) runs beside them, to tell its own cost
// from the rest of the path, and so does the caller's own share without any
// connection: building, filling, serialising and destroying each update.
// Every row runs three times, all in random order, so that ours and the
// anchor's runs alternate; the ratios printed at the end are of the medians.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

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
#include "foundations/logger.h"
#include "shunt/legacy/tcp.h"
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
using quendalith::testing::WireMessage;

constexpr std::size_t kMessage = 256;
constexpr int kBatch = 1024;
constexpr std::uint32_t kComponent = 1000;
constexpr std::int64_t kEntity = 100;
const std::string kPayload(kMessage - 16, 'p');  // a 256-byte envelope, roughly

bool WaitFor(const std::function<std::uint64_t()>& count, std::uint64_t target) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (count() < target) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

// A plain loopback pair: the writer sends a whole batch of LEB128-framed
// messages in one buffer, the reader counts whole frames.
class BatchedPlainPair {
 public:
  BatchedPlainPair() {
    std::vector<std::uint8_t> frame{static_cast<std::uint8_t>(0x80 | (kMessage & 0x7F)),
                                    static_cast<std::uint8_t>(kMessage >> 7)};
    frame.resize(2 + kMessage, 0x5A);
    frame_size_ = frame.size();
    for (int i = 0; i < kBatch; ++i) batch_.insert(batch_.end(), frame.begin(), frame.end());
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::listen(listener_, 1);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    writer_ = ::socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    ::setsockopt(writer_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ::connect(writer_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    reader_ = ::accept(listener_, nullptr, nullptr);
    reading_ = std::thread([this] { Read(); });
  }
  ~BatchedPlainPair() {
    ::shutdown(writer_, SHUT_RDWR);
    ::close(writer_);
    reading_.join();
    ::close(reader_);
    ::close(listener_);
  }
  void WriteBatch() {
    const std::uint8_t* data = batch_.data();
    std::size_t size = batch_.size();
    while (size > 0) {
      const ssize_t n = ::send(writer_, data, size, MSG_NOSIGNAL);
      if (n <= 0) return;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
  }
  std::uint64_t received() const { return received_.load(); }

 private:
  void Read() {
    std::vector<std::uint8_t> buffer(1 << 16);
    std::size_t have = 0;
    for (;;) {
      const ssize_t n = ::recv(reader_, buffer.data() + have, buffer.size() - have, 0);
      if (n <= 0) return;
      have += static_cast<std::size_t>(n);
      std::size_t at = 0;
      while (have - at >= frame_size_) {
        at += frame_size_;
        // One writer: a store, not a locked add, on the line the waiting
        // thread polls (as in the transport's reader below).
        received_.store(++count_, std::memory_order_release);
      }
      std::memmove(buffer.data(), buffer.data() + at, have - at);
      have -= at;
    }
  }

  std::vector<std::uint8_t> batch_;
  std::size_t frame_size_ = 0;
  int listener_ = -1, writer_ = -1, reader_ = -1;
  std::uint64_t count_ = 0;  // the reader's own
  std::atomic<std::uint64_t> received_{0};
  std::thread reading_;
};

// The legacy TCP transport over loopback: the client sends each message
// with its own Send call, the server's Recv loop counts whole messages.
class TransportPair {
 public:
  TransportPair() {
    namespace transport = quendalith::shunt::transport;
    quendalith::shunt::transport::TcpParameters parameters;
    parameters.no_delay = 1;
    server_ = std::make_unique<transport::Tcp>(parameters, quendalith::shunt::ThreadAffinityParameters{},
                                               8388608, logger_, transport::InsertFunction());
    client_ = std::make_unique<transport::Tcp>(parameters, quendalith::shunt::ThreadAffinityParameters{},
                                               8388608, logger_, transport::InsertFunction());
    ok_ = server_->Listen(quendalith::shunt::netcore::detail::LoopbackAddress(
                              quendalith::shunt::netcore::Address::Family::IPV4, 0))
              .ok();
    const auto address = server_->listening_address();
    if (!ok_ || !address) return;
    std::thread accepting([&] { ok_ = server_->Accept(10000).ok(); });
    const bool connected = client_->Connect(*address, 10000).ok();
    accepting.join();
    ok_ = ok_ && connected;
    if (!ok_) return;
    reading_ = std::thread([this] {
      std::uint64_t count = 0;
      while (server_->Recv().ok()) received_.store(++count, std::memory_order_release);
    });
  }
  ~TransportPair() {
    client_->Shutdown(quendalith::shunt::transport::ShutdownType::kBoth);
    server_->Shutdown(quendalith::shunt::transport::ShutdownType::kBoth);
    if (reading_.joinable()) reading_.join();
  }
  bool ok() const { return ok_; }
  // `run`: the batch as one run (BeginRun ... Flush), as the legacy stack
  // hands on what it took from the network layer's queue.
  bool SendBatch(bool run) {
    if (run) client_->BeginRun();
    for (int i = 0; i < kBatch; ++i) {
      if (!client_->Send(message_.data(), message_.size(), 0).ok()) return false;
    }
    return !run || client_->Flush().ok();
  }
  std::uint64_t received() const { return received_.load(); }

 private:
  quendalith::logging::Logger logger_{quendalith::logging::LogsinkConfigs{}};
  std::vector<std::uint8_t> message_ = std::vector<std::uint8_t>(kMessage, 0x5A);
  std::unique_ptr<quendalith::shunt::transport::Tcp> server_, client_;
  bool ok_ = false;
  std::atomic<std::uint64_t> received_{0};
  std::thread reading_;
};

Worker_Connection* ConnectWorker(std::uint16_t port, const char* token, bool legacy,
                                 Worker_ComponentVtable& vtable,
                                 Worker_FlowControlParameters& window) {
  Worker_ConnectionParameters parameters = Worker_DefaultConnectionParameters();
  if (legacy) {
    parameters.network.connection_type = WORKER_NETWORK_CONNECTION_TYPE_TCP;
    parameters.network.tcp.multiplex_level = 1;
    parameters.network.tcp.no_delay = 1;
  } else {
    parameters.network.connection_type = WORKER_NETWORK_CONNECTION_TYPE_MODULAR_TCP;
    parameters.network.modular_tcp.security_type = WORKER_NETWORK_SECURITY_TYPE_INSECURE;
    parameters.network.modular_tcp.flow_control = &window;
  }
  parameters.built_in_metrics_report_period_millis = 0;
  std::memset(&vtable, 0, sizeof vtable);
  parameters.default_component_vtable = &vtable;
  return quendalith::bench::ConnectDirect(port, parameters, token);
}

void SendBatch(Worker_Connection* connection) {
  quendalith::bench::SendBytesUpdates(connection, kBatch, kEntity, kComponent, kPayload);
}

void BM_PlainBatched(benchmark::State& state) {
  BatchedPlainPair pair;
  for (auto _ : state) {
    const std::uint64_t target = pair.received() + kBatch;
    pair.WriteBatch();
    if (!WaitFor([&] { return pair.received(); }, target)) state.SkipWithError("messages lost");
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void TransportBatches(benchmark::State& state, bool run) {
  TransportPair pair;
  if (!pair.ok()) return state.SkipWithError("no transport pair");
  double sending_ns = 0;
  for (auto _ : state) {
    const std::uint64_t target = pair.received() + kBatch;
    const auto start = std::chrono::steady_clock::now();
    if (!pair.SendBatch(run)) return state.SkipWithError("send failed");
    sending_ns += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    if (!WaitFor([&] { return pair.received(); }, target)) state.SkipWithError("messages lost");
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  // The sending thread's share: the rest is the tail written and read after the last Send.
  state.counters["send_ns_per_msg"] = sending_ns / static_cast<double>(state.iterations() * kBatch);
}

void BM_LegacyTcpTransport(benchmark::State& state) { TransportBatches(state, false); }
void BM_LegacyTcpTransportRuns(benchmark::State& state) { TransportBatches(state, true); }

// What every C API sender does per update before a byte moves: the schema
// object built and filled, its bytes written out (as a send serialises
// them), the object destroyed. No connection, one thread, hot caches.
void BM_CallerSchemaWorkOnly(benchmark::State& state) {
  std::vector<std::uint8_t> out(1 << 16);
  std::size_t at = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      Schema_ComponentUpdate* update = Schema_CreateComponentUpdate();
      Schema_Object* fields = Schema_GetComponentUpdateFields(update);
      Schema_AddBytes(fields, 1, reinterpret_cast<const std::uint8_t*>(kPayload.data()),
                      static_cast<std::uint32_t>(kPayload.size()));
      const std::uint32_t length = Schema_GetWriteBufferLength(fields);
      if (at + length > out.size()) at = 0;
      if (Schema_SerializeToBuffer(fields, out.data() + at, length) == 0) {
        state.SkipWithError("serialisation failed");
      }
      at += length;
      Schema_DestroyComponentUpdate(update);
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_LegacyTcpUpdates(benchmark::State& state) {
  TestBridge::Options options;
  options.count_only = true;
  auto bridge = TestBridge::Start(options);
  if (bridge == nullptr) return state.SkipWithError("no bridge");
  Worker_ComponentVtable vtable{};
  Worker_FlowControlParameters window{1u << 22, 1u << 22};
  Worker_Connection* connection = ConnectWorker(bridge->port(), "bench", true, vtable, window);
  if (connection == nullptr) return state.SkipWithError("no connection");
  double sending_ns = 0;
  for (auto _ : state) {
    const std::uint64_t target = bridge->received_count() + kBatch;
    const auto start = std::chrono::steady_clock::now();
    SendBatch(connection);
    sending_ns += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    if (!WaitFor([&] { return bridge->received_count(); }, target)) state.SkipWithError("updates lost");
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["send_ns_per_msg"] = sending_ns / static_cast<double>(state.iterations() * kBatch);
  Worker_Connection_Destroy(connection);
}

void BM_ModularTcpUpdates(benchmark::State& state) {
  auto runtime = TestRuntime::Start({});
  if (runtime == nullptr) return state.SkipWithError("no runtime");
  quendalith::shunt::WorkerConfiguration configuration;
  configuration.worker_id = "bench";
  auto& worker = runtime->AddWorker("bench", configuration);
  std::atomic<std::uint64_t> upstream{0};
  worker.SetResponder([&](std::span<const std::uint8_t> message, std::vector<std::vector<std::uint8_t>>&) {
    const std::string_view bytes(reinterpret_cast<const char*>(message.data()), message.size());
    if (FindField(bytes, 4)) upstream.fetch_add(1);
    return true;
  });
  Worker_ComponentVtable vtable{};
  Worker_FlowControlParameters window{1u << 22, 1u << 22};
  Worker_Connection* connection = ConnectWorker(runtime->port(), "bench", false, vtable, window);
  if (connection == nullptr) return state.SkipWithError("no connection");
  double sending_ns = 0;
  for (auto _ : state) {
    const std::uint64_t target = upstream.load() + kBatch;
    const auto start = std::chrono::steady_clock::now();
    SendBatch(connection);
    sending_ns += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    if (!WaitFor([&] { return upstream.load(); }, target)) state.SkipWithError("updates lost");
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["send_ns_per_msg"] = sending_ns / static_cast<double>(state.iterations() * kBatch);
  Worker_Connection_Destroy(connection);
}

BENCHMARK(BM_PlainBatched)->UseRealTime();
BENCHMARK(BM_LegacyTcpTransport)->UseRealTime();
BENCHMARK(BM_LegacyTcpTransportRuns)->UseRealTime();
BENCHMARK(BM_CallerSchemaWorkOnly)->UseRealTime();
BENCHMARK(BM_LegacyTcpUpdates)->UseRealTime();
BENCHMARK(BM_ModularTcpUpdates)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return quendalith::bench::RunWithRatios(
      argc, argv,
      {
          {"BM_PlainBatched/real_time", "BM_LegacyTcpTransport/real_time",
           "256-byte messages through the Tcp transport alone, one Send each / batched plain socket"},
          {"BM_PlainBatched/real_time", "BM_LegacyTcpTransportRuns/real_time",
           "the same, each batch one run (BeginRun, Sends, Flush) / batched plain socket"},
          {"BM_PlainBatched/real_time", "BM_CallerSchemaWorkOnly/real_time",
           "the caller's schema work alone (build, fill, serialise, destroy; no connection) / batched plain socket"},
          {"BM_PlainBatched/real_time", "BM_LegacyTcpUpdates/real_time",
           "worker-to-bridge updates over Tcp, C API / batched plain socket"},
          {"BM_PlainBatched/real_time", "BM_ModularTcpUpdates/real_time",
           "worker-to-runtime updates over ModularTcp, C API / batched plain socket"},
          {"BM_ModularTcpUpdates/real_time", "BM_LegacyTcpUpdates/real_time",
           "Tcp / ModularTcp (ModularTcp time / Tcp time)"},
      },
      3);
}
