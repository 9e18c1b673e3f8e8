// Throughput of 256-byte messages through the client runtime (its shard and
// dispatch threads) to and from the test runtime over loopback, plain TCP
// and TLS, beside a plain loopback TCP socket pair carrying the same
// messages with a varint length prefix (one writer thread, one reader).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "bench/ratio_reporter.h"
#include "shunt/protocols/protocol_factory.h"
#include "shunt/runtime/client_connection_manager.h"
#include "tests/runtime/test_runtime.h"

namespace {

using namespace quendalith;
using quendalith::testing::Bytes;
using quendalith::testing::TestRuntime;

constexpr std::size_t kMessage = 256;
constexpr int kBatch = 2048;

bool WaitUntil(const std::atomic<int>& counter, int target) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (counter.load() < target) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

// --- Anchor: a plain socket pair.

void WriteAll(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

void BM_PlainSockets(benchmark::State& state) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  ::listen(listener, 1);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  const int writer = ::socket(AF_INET, SOCK_STREAM, 0);
  ::connect(writer, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  const int reader = ::accept(listener, nullptr, nullptr);

  std::atomic<int> received{0};
  std::atomic<bool> running{true};
  std::thread reading([&] {
    std::vector<std::uint8_t> buffer(1 << 16);
    std::size_t have = 0;
    while (running.load()) {
      const ssize_t n = ::recv(reader, buffer.data() + have, buffer.size() - have, 0);
      if (n <= 0) return;
      have += static_cast<std::size_t>(n);
      std::size_t at = 0;
      // Varint length (two bytes for 256), then the message.
      while (have - at >= 2 + kMessage) {
        at += 2 + kMessage;
        received.fetch_add(1);
      }
      std::memmove(buffer.data(), buffer.data() + at, have - at);
      have -= at;
    }
  });
  std::vector<std::uint8_t> frame(2 + kMessage, 0x5a);
  frame[0] = 0x80 | (kMessage & 0x7f);
  frame[1] = kMessage >> 7;
  for (auto _ : state) {
    const int target = received.load() + kBatch;
    for (int i = 0; i < kBatch; ++i) WriteAll(writer, frame.data(), frame.size());
    if (!WaitUntil(received, target)) state.SkipWithError("messages lost");
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  running.store(false);
  ::shutdown(writer, SHUT_RDWR);
  ::close(writer);
  reading.join();
  ::close(reader);
  ::close(listener);
}

// --- The client runtime against the test runtime.

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Pair {
  explicit Pair(bool tls) {
    TestRuntime::Options options;
    if (tls) {
      char pattern[] = "/tmp/qw_runtime_bench_XXXXXX";
      const std::string dir = ::mkdtemp(pattern) ? pattern : "/tmp";
      (void)std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
                         " -days 2 -subj /CN=localhost -addext subjectAltName=IP:127.0.0.1"
                         " -keyout " + dir + "/k.pem -out " + dir + "/c.pem 2>/dev/null")
                            .c_str());
      options.certificate = ReadAll(dir + "/c.pem");
      options.private_key = ReadAll(dir + "/k.pem");
      (void)std::system(("rm -rf " + dir).c_str());
    }
    runtime = TestRuntime::Start(options);
    shunt::WorkerConfiguration worker_configuration;
    worker_configuration.worker_id = "bench";
    worker = &runtime->AddWorker("bench", worker_configuration);
    worker->SetResponder([this](const Bytes&, std::vector<Bytes>&) {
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
    if (!WaitUntil(pair.upstream, target)) state.SkipWithError("messages lost");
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
    if (!WaitUntil(pair.downstream, target + 1)) state.SkipWithError("messages lost");
  }
  state.SetItemsProcessed(state.iterations() * (kBatch + 1));
}

BENCHMARK(BM_PlainSockets)->UseRealTime();
BENCHMARK(BM_RuntimeUpstream)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_RuntimeDownstream)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  quendalith::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio("BM_PlainSockets/real_time", "BM_RuntimeUpstream/0/real_time",
                      "worker-to-runtime throughput, runtime / plain socket");
  reporter.PrintRatio("BM_PlainSockets/real_time", "BM_RuntimeUpstream/1/real_time",
                      "worker-to-runtime throughput over TLS, runtime / plain socket");
  reporter.PrintRatio("BM_PlainSockets/real_time", "BM_RuntimeDownstream/0/real_time",
                      "runtime-to-worker throughput, runtime / plain socket");
  reporter.PrintRatio("BM_PlainSockets/real_time", "BM_RuntimeDownstream/1/real_time",
                      "runtime-to-worker throughput over TLS, runtime / plain socket");
  return 0;
}
