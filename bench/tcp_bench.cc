// Messages through a TCP client shard and the TCP server's shard on
// loopback, against the anchor: plain loopback TCP sockets carrying the same
// varint-framed messages (one blocking send per message, one reader thread
// polling and cutting frames). Sizes 64 B, 1 KiB and 64 KiB; 1 and 4
// sockets; the shard pair with TLS off and on. Each iteration sends a batch
// round-robin over the streams and waits until the receiver has cut every
// message. At exit the ratio shard / plain of the time per message is
// printed for each case.
#include <benchmark/benchmark.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "foundations/logger.h"
#include "shunt/tcp/tcp_server.h"
#include "shunt/tcp/tcp_shard.h"

namespace {

using namespace quendalith;
using namespace quendalith::shunt::connection;
using quendalith::shunt::netcore::Address;
using quendalith::shunt::netcore::TcpSocket;

std::size_t BatchFor(std::size_t size) { return size >= 65536 ? 64 : 2000; }

struct Ratios {
  // Seconds per message, by case name, {shard insecure, shard TLS, plain}.
  std::map<std::string, double[3]> seconds;
  ~Ratios() {
    for (const auto& [name, s] : seconds) {
      if (s[2] <= 0) continue;
      std::printf("ratio %-14s shard/plain = %.2f", name.c_str(), s[0] / s[2]);
      if (s[1] > 0) std::printf("   shard TLS/plain = %.2f", s[1] / s[2]);
      std::printf("\n");
    }
  }
} ratios;

std::string CaseName(std::size_t size, std::size_t sockets) {
  return std::to_string(size) + "B/" + std::to_string(sockets) + "sock";
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Identity {
  std::string certificate;
  std::string key;
};

const Identity& TestIdentity() {
  static const Identity identity = [] {
    char pattern[] = "/tmp/qw_tcp_bench_XXXXXX";
    const std::string dir = ::mkdtemp(pattern);
    const std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -sha256 -nodes -days 2"
        " -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " +
        dir + "/k.pem -out " + dir + "/c.pem 2>/dev/null";
    if (std::system(command.c_str()) != 0) std::abort();
    Identity made{ReadFile(dir + "/c.pem"), ReadFile(dir + "/k.pem")};
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return made;
  }();
  return identity;
}

struct Counter : TcpShard::Callbacks {
  std::atomic<std::size_t> received{0};
  std::atomic<TcpConnection*> server_side{nullptr};
  void OnConnectionSuccess(TcpConnection* connection) override { server_side = connection; }
  void OnConnectionFailure(TcpConnection*, const ErrorT<shunt::ErrorCode>&) override {}
  void OnReceive(TcpConnection*, std::span<const std::uint8_t>, std::uint64_t) override {
    received.fetch_add(1, std::memory_order_relaxed);
  }
  void OnDisconnect(TcpConnection*, const ErrorT<shunt::ErrorCode>&) override {}
  void OnTick() override {}
};

// A client shard and a server with its shard, each on its own thread.
class ShardPair {
 public:
  ShardPair(std::size_t sockets, bool tls)
      : logger_(logging::LogsinkConfigs{}),
        client_(logger_, metrics_, 1 << 20),
        server_shard_(logger_, metrics_, 1 << 20) {
    client_.SetCallbacks(client_events_);
    server_shard_.SetCallbacks(server_events_);
    TcpServer::ServerParameters parameters;
    parameters.certificate = TestIdentity().certificate;
    parameters.private_key = TestIdentity().key;
    server_ = std::move(TcpServer::Create(parameters,
                                          shunt::netcore::detail::LoopbackAddress(
                                              Address::Family::IPV4, 0),
                                          {&server_shard_}, logger_, metrics_, 1 << 20)
                           .value());
    server_thread_ = std::thread([this] {
      while (!stop_) {
        server_->Process(1, 1);
        server_shard_.Tick();
        server_shard_.Process(1, 1);
      }
    });
    client_thread_ = std::thread([this] {
      while (!stop_) {
        client_.Tick();
        client_.Process(1, 1);
      }
    });
    TcpShard::ClientParameters client_parameters;
    client_parameters.security = tls ? 1 : 0;
    client_parameters.trusted_certificate = TestIdentity().certificate;
    client_parameters.socket_count = static_cast<std::uint8_t>(sockets);
    client_parameters.timeout_ms = 20000;
    connection_ = client_.CreateClientConnection(server_->local_address().value(),
                                                 client_parameters);
    connection_->InitiateConnection();
    while (server_events_.server_side.load() == nullptr) std::this_thread::yield();
  }
  ~ShardPair() {
    connection_->KillConnection();
    stop_ = true;
    server_thread_.join();
    client_thread_.join();
  }
  void SendBatch(const ByteBuffer& payload, std::size_t count, std::size_t streams) {
    const std::size_t target = server_events_.received.load() + count;
    for (std::size_t i = 0; i < count; ++i) {
      (void)connection_->Write(i % streams, ByteBuffer(payload));
    }
    while (server_events_.received.load(std::memory_order_relaxed) < target) {
      std::this_thread::yield();
    }
  }

 private:
  logging::Logger logger_;
  InternalMetrics metrics_;
  TcpShard client_;
  TcpShard server_shard_;
  Counter client_events_;
  Counter server_events_;
  qsl::unique_ptr<TcpServer> server_;
  TcpConnection* connection_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread server_thread_;
  std::thread client_thread_;
};

// The anchor: `sockets` plain loopback connections; this thread sends, a
// reader thread polls all receiving ends and cuts the frames.
class PlainPair {
 public:
  explicit PlainPair(std::size_t sockets) {
    auto listener = TcpSocket::Create(Address::Family::IPV4).value();
    (void)listener.Bind(shunt::netcore::detail::LoopbackAddress(Address::Family::IPV4, 0));
    (void)listener.Listen(16);
    const Address address = listener.local_address().value();
    for (std::size_t i = 0; i < sockets; ++i) {
      auto sender = TcpSocket::Create(Address::Family::IPV4).value();
      (void)sender.Connect(address, 2000);
      (void)sender.SetTcpNodelay(true);
      senders_.push_back(std::move(sender));
      receivers_.push_back(listener.Accept(2000).value());
      (void)receivers_.back().SetMode(shunt::netcore::SocketMode::NON_BLOCKING);
    }
    reader_ = std::thread([this] { Read(); });
  }
  ~PlainPair() {
    stop_ = true;
    reader_.join();
  }
  void SendBatch(const ByteBuffer& payload, std::size_t count) {
    const std::size_t target = received_.load() + count;
    ByteBuffer frame;
    for (std::size_t i = 0; i < count; ++i) {
      frame.clear();
      AppendFrame(frame, payload.span());
      (void)shunt::netcore::BlockingWriteAll(senders_[i % senders_.size()], frame.span());
    }
    while (received_.load(std::memory_order_relaxed) < target) std::this_thread::yield();
  }

 private:
  void Read() {
    std::vector<ByteBuffer> buffers(receivers_.size());
    std::vector<shunt::netcore::Selector> selectors(receivers_.size());
    for (std::size_t i = 0; i < receivers_.size(); ++i) {
      selectors[i].tcp_socket = &receivers_[i];
      selectors[i].wanted = shunt::netcore::Selector::kReadable;
    }
    while (!stop_) {
      auto ready = shunt::netcore::Select(selectors.data(), selectors.size(), 1);
      if (!ready.ok() || ready.value() == 0) continue;
      for (std::size_t i = 0; i < receivers_.size(); ++i) {
        if (selectors[i].ready == 0) continue;
        ByteBuffer& buffer = buffers[i];
        while (true) {
          std::uint8_t* room = buffer.extend_back(16384);
          auto n = receivers_[i].Read({room, 16384});
          const std::size_t got = n.ok() ? n.value() : 0;
          buffer.consume_back(16384 - got);
          if (got < 16384) break;
        }
        while (true) {
          const CutFrame cut = CutFrameAtFront(buffer.span(), 1 << 20);
          if (cut.status != CutFrame::Status::kOk) break;
          buffer.consume_front(cut.header_length + cut.payload_length);
          received_.fetch_add(1, std::memory_order_relaxed);
        }
      }
    }
  }

  std::vector<TcpSocket> senders_;
  std::vector<TcpSocket> receivers_;
  std::atomic<std::size_t> received_{0};
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

template <typename Send>
void Run(benchmark::State& state, std::size_t size, std::size_t sockets, int slot, Send send) {
  const std::size_t batch = BatchFor(size);
  const ByteBuffer payload(std::vector<std::uint8_t>(size, 0x5A).data(), size);
  std::int64_t batches = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    send(payload, batch);
    ++batches;
  }
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const auto messages = batches * static_cast<std::int64_t>(batch);
  state.SetItemsProcessed(messages);
  state.SetBytesProcessed(messages * static_cast<std::int64_t>(size));
  if (messages > 0) ratios.seconds[CaseName(size, sockets)][slot] = elapsed / messages;
}

void BM_ShardPair(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const auto sockets = static_cast<std::size_t>(state.range(1));
  const bool tls = state.range(2) != 0;
  ShardPair pair(sockets, tls);
  Run(state, size, sockets, tls ? 1 : 0, [&](const ByteBuffer& payload, std::size_t count) {
    pair.SendBatch(payload, count, sockets);
  });
}

void BM_PlainSockets(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const auto sockets = static_cast<std::size_t>(state.range(1));
  PlainPair pair(sockets);
  Run(state, size, sockets, 2,
      [&](const ByteBuffer& payload, std::size_t count) { pair.SendBatch(payload, count); });
}

void Cases(benchmark::internal::Benchmark* b, bool with_tls) {
  for (std::int64_t size : {64, 1024, 65536}) {
    for (std::int64_t sockets : {1, 4}) {
      b->Args({size, sockets, 0});
      if (with_tls) b->Args({size, sockets, 1});
    }
  }
  b->UseRealTime();
}

BENCHMARK(BM_PlainSockets)->Apply([](auto* b) { Cases(b, false); });
BENCHMARK(BM_ShardPair)->Apply([](auto* b) { Cases(b, true); });

}  // namespace
