// Command round trips through the C API against the test runtime on
// loopback ("ModularTcp", insecure): a request sent with
// Worker_Connection_SendCommandRequest until its response op is polled,
// once with the upstream flush delay 0 and once with the default delay.
// The anchor, in the same run: a plain TCP ping-pong (TCP_NODELAY, blocking
// sockets, one thread answering) carrying the same number of bytes each
// way. p50 and p99 are counters. The rows run three times each in random
// order, so that ours and the anchor's alternate; the ratios of the median
// p50s (and p99s) are printed at the end.
// Targets: delay 0 at most 8x the ping-pong; default delay at most 1.5 ms.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/command_response.h"
#include "bench/ratio_reporter.h"
#include "bench/worker_connect.h"
#include "quendalith/c_schema.h"
#include "quendalith/c_worker.h"
#include "tests/runtime/test_runtime.h"
#include "tests/runtime/wire_message.h"

namespace {

using namespace worker::c;  // NOLINT: the C API, as a worker calls it
using quendalith::testing::Bytes;
using quendalith::testing::FindField;
using quendalith::testing::TestRuntime;
using quendalith::testing::WireMessage;

constexpr std::uint32_t kComponent = 1000;
constexpr std::int64_t kEntity = 100;

std::atomic<std::size_t> g_request_bytes{0};
std::atomic<std::size_t> g_response_bytes{0};

void Percentiles(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  const double p50 = micros[micros.size() / 2];
  state.counters["p50_us"] = p50;
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

bool ReadExactly(int fd, std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::recv(fd, data, size, 0);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool WriteExactly(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// A connected loopback pair and a thread that answers each request frame.
class PingPong {
 public:
  PingPong(std::size_t request, std::size_t response) : request_(request), response_(response) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener, 1);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    client_ = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(client_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    server_ = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    const int one = 1;
    ::setsockopt(client_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(server_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    answering_ = std::thread([this] {
      std::vector<std::uint8_t> in(request_);
      std::vector<std::uint8_t> out(response_, 0x5a);
      while (ReadExactly(server_, in.data(), in.size()) &&
             WriteExactly(server_, out.data(), out.size())) {
      }
    });
  }
  ~PingPong() {
    ::shutdown(client_, SHUT_RDWR);
    answering_.join();
    ::close(client_);
    ::close(server_);
  }

  bool RoundTrip() {
    std::vector<std::uint8_t> out(request_, 0xa5);
    std::vector<std::uint8_t> in(response_);
    return WriteExactly(client_, out.data(), out.size()) &&
           ReadExactly(client_, in.data(), in.size());
  }

 private:
  std::size_t request_;
  std::size_t response_;
  int client_ = -1;
  int server_ = -1;
  std::thread answering_;
};

// One worker connected through the C API to a runtime that answers every
// command request at once.
struct CommandPair {
  explicit CommandPair(bool default_delay) {
    runtime = TestRuntime::Start(TestRuntime::Options{});
    if (runtime == nullptr) return;
    quendalith::shunt::WorkerConfiguration configuration;
    configuration.worker_id = "bench";
    worker = &runtime->AddWorker("bench", configuration);
    worker->SetResponder([](std::span<const std::uint8_t> message, std::vector<Bytes>& replies) {
      const std::string_view bytes(reinterpret_cast<const char*>(message.data()), message.size());
      if (auto begin = FindField(bytes, 9)) {
        replies.push_back(quendalith::bench::CommandResponseTo(begin->bytes, kComponent));
        g_request_bytes.store(message.size());
        g_response_bytes.store(replies.back().size());
      }
      return true;
    });
    Worker_ConnectionParameters parameters = Worker_DefaultConnectionParameters();
    parameters.network.connection_type = WORKER_NETWORK_CONNECTION_TYPE_MODULAR_TCP;
    parameters.network.modular_tcp.security_type = WORKER_NETWORK_SECURITY_TYPE_INSECURE;
    parameters.built_in_metrics_report_period_millis = 0;
    if (!default_delay) parameters.network.modular_tcp.upstream_flush_delay_millis = 0;
    parameters.default_component_vtable = &vtable;
    connection = quendalith::bench::ConnectDirect(runtime->port(), parameters);
    ready = connection != nullptr;
  }
  ~CommandPair() {
    if (connection != nullptr) Worker_Connection_Destroy(connection);
  }

  // Sends one request and polls until its response op arrived (20 s at most).
  bool RoundTrip() {
    Worker_CommandRequest request{};
    request.component_id = kComponent;
    request.command_index = 1;
    request.schema_type = Schema_CreateCommandRequest();
    Worker_Connection_SendCommandRequest(connection, kEntity, &request, nullptr, nullptr);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      Worker_OpList* list = Worker_Connection_GetOpList(connection, 1);
      bool done = false;
      for (std::uint32_t i = 0; i < list->op_count; ++i) {
        done |= list->ops[i].op_type == WORKER_OP_TYPE_COMMAND_RESPONSE;
      }
      Worker_OpList_Destroy(list);
      if (done) return true;
    }
    return false;
  }

  Worker_ComponentVtable vtable{};
  std::unique_ptr<TestRuntime> runtime;
  TestRuntime::Worker* worker = nullptr;
  Worker_Connection* connection = nullptr;
  bool ready = false;
};

void BM_CommandRoundTrip(benchmark::State& state) {
  const bool default_delay = state.range(0) != 0;
  CommandPair pair(default_delay);
  if (!pair.ready) return state.SkipWithError("no connection");
  // One untimed trip learns the sizes for the anchor.
  if (!pair.RoundTrip()) return state.SkipWithError("no response");
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (!pair.RoundTrip()) {
      state.SkipWithError("no response");
      break;
    }
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  Percentiles(state, micros);
}

void BM_PlainPingPong(benchmark::State& state) {
  // The envelope sizes the runtime saw, plus a 2-byte frame header each way.
  const std::size_t request = std::max<std::size_t>(g_request_bytes.load(), 16) + 2;
  const std::size_t response = std::max<std::size_t>(g_response_bytes.load(), 16) + 2;
  PingPong pair(request, response);
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (!pair.RoundTrip()) {
      state.SkipWithError("socket failed");
      break;
    }
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  state.counters["request_bytes"] = static_cast<double>(request);
  state.counters["response_bytes"] = static_cast<double>(response);
  Percentiles(state, micros);
}

BENCHMARK(BM_CommandRoundTrip)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_PlainPingPong)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // The anchor carries the envelope sizes the runtime sees; learn them
  // before the rows run, in whatever order they come.
  {
    CommandPair pair(false);
    if (pair.ready) pair.RoundTrip();
  }
  return quendalith::bench::RunWithRatios(
      argc, argv,
      {{"BM_CommandRoundTrip/0/real_time@p50_us", "BM_PlainPingPong/real_time@p50_us",
        "command round trip p50, flush delay 0, C API / plain ping-pong"},
       {"BM_CommandRoundTrip/1/real_time@p50_us", "BM_PlainPingPong/real_time@p50_us",
        "command round trip p50, default flush delay, C API / plain ping-pong"},
       {"BM_CommandRoundTrip/0/real_time@p99_us", "BM_PlainPingPong/real_time@p99_us",
        "command round trip p99, flush delay 0, C API / plain ping-pong"}},
      3);
}
