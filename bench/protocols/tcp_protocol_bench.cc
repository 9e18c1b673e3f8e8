// One-way throughput of 4 KiB messages: client TcpProtocol -> TCP layer
// (one socket, loopback) -> server TcpProtocol, beside a plain loopback TCP
// socket pair carrying the same messages with a varint length prefix.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "bench/ratio_reporter.h"
#include "foundations/address.h"
#include "foundations/logger.h"
#include "shunt/protocol_factory/protocol_factory.h"
#include "shunt/protocols/tcp_protocol.h"
#include "shunt/runtime/connection_impl.h"
#include "shunt/runtime/connection_message.h"
#include "shunt/runtime/tcp_transport.h"
#include "shunt/tcp/tcp_server.h"
#include "shunt/tcp/tcp_shard.h"

namespace {

using namespace quendalith;
using namespace quendalith::shunt;
using namespace quendalith::shunt::connection;

constexpr std::size_t kMessage = 4096;
constexpr int kBatch = 256;

struct NoCallbacks final : ConnectionManagerCallbacks {
  void OnConnectionSuccess(const WorkerConfiguration&, std::uint64_t) override {}
  void OnConnectionFailure(const ErrorT<ErrorCode>&) override {}
  void OnDataReady() override {}
  void OnDisconnect(const ErrorT<ErrorCode>&) override {}
};

struct Router final : TcpShard::Callbacks {
  std::vector<TcpConnection*> successes;
  ConnectionImpl* core = nullptr;
  void OnConnectionSuccess(TcpConnection* c) override { successes.push_back(c); }
  void OnConnectionFailure(TcpConnection*, const ErrorT<ErrorCode>&) override {}
  void OnReceive(TcpConnection*, std::span<const std::uint8_t> m, std::uint64_t socket) override {
    if (core == nullptr || m.empty()) return;
    auto parsed = ParseConnectionMessage(m);
    if (!parsed.ok()) return;
    core->ReceivePayload(qsl::small_devector<std::uint8_t>(m.subspan(1)), socket,
                         parsed->message.payload_type);
  }
  void OnDisconnect(TcpConnection*, const ErrorT<ErrorCode>&) override {}
  void OnTick() override {}
};

struct Core {
  explicit Core(bool server, logging::Logger& log)
      : logger(std::shared_ptr<logging::Logger>(&log, [](logging::Logger*) {})),
        metrics(std::make_shared<InternalMetrics>()),
        core(logger, metrics, manager_metrics, server, callbacks,
             *reinterpret_cast<GlobalProtocolState*>(&state)) {}
  std::shared_ptr<logging::Logger> logger;
  std::shared_ptr<InternalMetrics> metrics;
  InternalMetrics manager_metrics;
  NoCallbacks callbacks;
  alignas(16) unsigned char state[16] = {};
  ConnectionImpl core;
};

struct LayerPair {
  logging::Logger logger{logging::LogsinkConfigs{}};
  InternalMetrics client_metrics, server_metrics;
  Router client_events, server_events;
  TcpShard client_shard{logger, client_metrics, 1 << 24};
  TcpShard server_shard{logger, server_metrics, 1 << 24};
  qsl::unique_ptr<TcpServer> server;
  Core client{false, logger}, peer{true, logger};
  protocol::ProtocolFactoryImpl factory;

  LayerPair() {
    client_shard.SetCallbacks(client_events);
    server_shard.SetCallbacks(server_events);
    server = std::move(TcpServer::Create({}, netcore::detail::LoopbackAddress(netcore::Address::Family::IPV4, 0),
                                         {&server_shard}, logger, server_metrics, 1 << 24))
                 .value();
    TcpShard::ClientParameters p;
    p.socket_count = 1;
    p.timeout_ms = 20000;
    TcpConnection* link = client_shard.CreateClientConnection(server->local_address().value(), p);
    client.core.transport() = qsl::make_unique<TcpTransport>(link);
    client.core.transport()->Initiate();
    Drive([&] { return !client_events.successes.empty() && !server_events.successes.empty(); });
    peer.core.transport() = qsl::make_unique<TcpTransport>(server_events.successes[0]);
    ProtocolSettings s;
    s.tcp_settings.emplace();
    s.tcp_settings->client = {1, 0};
    s.tcp_settings->server = {1, 0};
    s.flow_control = ProtocolSettings_FlowControl{1 << 22, 1 << 22};
    auto internal = InternalSettings::ShuntBinaryInternalSettings();
    (void)client.core.InstantiateProtocol(factory, s, internal);
    (void)peer.core.InstantiateProtocol(factory, s, internal);
    server_events.core = &peer.core;
    client_events.core = &client.core;
  }
  ~LayerPair() {
    client.core.transport().reset();
    peer.core.transport().reset();
  }
  void Pass() {
    server->Process(0, 0);
    client_shard.Tick();
    client_shard.Process(0, 0);
    server_shard.Tick();
    server_shard.Process(0, 0);
  }
  void Drive(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done() && std::chrono::steady_clock::now() < end) Pass();
  }
};

void BM_TcpProtocol(benchmark::State& state) {
  LayerPair pair;
  std::vector<std::uint8_t> message(kMessage, 0x5a);
  for (auto _ : state) {
    int sent = 0, received = 0;
    pair.Drive([&] {
      while (sent < kBatch) {
        pair.client.core.SendRawMessage(message, 0, false);
        ++sent;
      }
      while (pair.peer.core.ReceiveRaw()) ++received;
      return received == kBatch;
    });
    if (received != kBatch) state.SkipWithError("messages lost");
  }
  state.SetBytesProcessed(state.iterations() * kBatch * kMessage);
}
BENCHMARK(BM_TcpProtocol)->UseRealTime();

std::size_t PutVarint(std::uint8_t* out, std::uint64_t v) {
  std::size_t n = 0;
  do {
    std::uint8_t b = v & 0x7f;
    v >>= 7;
    if (v) b |= 0x80;
    out[n++] = b;
  } while (v);
  return n;
}

void BM_PlainSocket(benchmark::State& state) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  ::listen(listener, 1);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  int a = ::socket(AF_INET, SOCK_STREAM, 0);
  ::connect(a, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  int b = ::accept(listener, nullptr, nullptr);
  int one = 1;
  ::setsockopt(a, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  std::vector<std::uint8_t> frame(kMessage + 10, 0x5a);
  const std::size_t header = PutVarint(frame.data(), kMessage);
  std::memmove(frame.data() + header, frame.data() + 10, kMessage);
  const std::size_t frame_size = header + kMessage;
  std::vector<std::uint8_t> in(1 << 20);
  for (auto _ : state) {
    std::thread writer([&] {
      for (int i = 0; i < kBatch; ++i) {
        std::size_t off = 0;
        while (off < frame_size) {
          ssize_t n = ::send(a, frame.data() + off, frame_size - off, 0);
          if (n <= 0) return;
          off += static_cast<std::size_t>(n);
        }
      }
    });
    std::size_t want = frame_size * kBatch, got = 0;
    int messages = 0;
    while (got < want) {
      ssize_t n = ::recv(b, in.data(), in.size(), 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    messages = static_cast<int>(got / frame_size);
    writer.join();
    benchmark::DoNotOptimize(messages);
  }
  ::close(a);
  ::close(b);
  ::close(listener);
  state.SetBytesProcessed(state.iterations() * kBatch * kMessage);
}
BENCHMARK(BM_PlainSocket)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return quendalith::bench::RunWithRatios(
      argc, argv,
      {
          {"BM_TcpProtocol/real_time", "BM_PlainSocket/real_time",
           "TCP protocol / plain socket time ratio (256 messages of 4 KiB)"},
      },
      3);
}
