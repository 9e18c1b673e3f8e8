// One-way throughput of 4 KiB messages: client TcpProtocol -> TCP layer
// (one socket, loopback) -> server TcpProtocol, beside a plain loopback TCP
// socket pair carrying the same messages with a varint length prefix, on
// one thread as the layer pair is driven. Both rows run three times, in
// random order; the ratios of the medians are printed at the end, in wall
// time and in process CPU time.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

// Moves batches of equal messages over loopback in two ways and compares the cost. LayerPair
// builds the layered path: each side has a Core, a shard and a Router that passes received
// payloads up to that side's core, and repeated calls to Pass move everything forward.
// BM_PlainSocket does the same transfer with bare socket calls and its own framing. In both, one
// thread sends and receives, so the sending side must not wait for a reader that can only run
// after it returns.
constexpr std::size_t kMessage = 4096;
constexpr int kBatch = 256;

struct NoCallbacks final : ConnectionManagerCallbacks {
  void OnConnectionSuccess(const WorkerConfiguration&, std::uint64_t) override {}
  void OnConnectionFailure(const ErrorT<ErrorCode>&) override {}
  void OnDataReady() override {}
  void OnDisconnect(const ErrorT<ErrorCode>&) override {}
};

// Receives a shard's events. LayerPair polls successes to learn that a link is up, and sets core
// only once the protocols exist; until then OnReceive drops what arrives.
struct Router final : TcpShard::Callbacks {
  std::vector<TcpConnection*> successes;
  ConnectionImpl* core = nullptr;
  void OnConnectionSuccess(TcpConnection* c) override { successes.push_back(c); }
  void OnConnectionFailure(TcpConnection*, const ErrorT<ErrorCode>&) override {}
  void OnReceive(TcpConnection*, std::span<const std::uint8_t> m, std::uint64_t socket) override {
    if (core == nullptr || m.empty()) return;
    // Parsed only for the payload type and to reject malformed input; the core gets the bytes
    // after the first one, with the type passed separately.
    auto parsed = ParseConnectionMessage(m);
    if (!parsed.ok()) return;
    core->ReceivePayload(qsl::small_devector<std::uint8_t>(m.subspan(1)), socket,
                         parsed->message.payload_type);
  }
  void OnDisconnect(TcpConnection*, const ErrorT<ErrorCode>&) override {}
  void OnTick() override {}
};

// Members are initialised in declaration order, so core must stay last: its constructor takes all
// the others. The logger is borrowed, hence the deleter that does nothing, and must outlive this
// object.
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

  // The order matters: callbacks are set before any connection can succeed, the server is created
  // before the client asks for its address, and the peer's transport needs the connection that the
  // server side reports during Drive.
  LayerPair() {
    client_shard.SetCallbacks(client_events);
    server_shard.SetCallbacks(server_events);
    // Port 0 lets the system choose a free port, which is why the client connects to
    // local_address() below.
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
    // Set last, so that no payload reaches a core before its protocol is instantiated.
    server_events.core = &peer.core;
    client_events.core = &client.core;
  }
  // Drops both transports while the cores, the shards and the server behind them still exist; the
  // members are destroyed only after this body.
  ~LayerPair() {
    client.core.transport().reset();
    peer.core.transport().reset();
  }
  // One turn for the server and both shards. Data moves in either direction only while this is
  // called repeatedly.
  void Pass() {
    server->Process(0, 0);
    client_shard.Tick();
    client_shard.Process(0, 0);
    server_shard.Tick();
    server_shard.Process(0, 0);
  }
  // Checks done before the first pass, so work placed in the predicate starts at once. It returns
  // on success or after 20 seconds without telling which, so BM_TcpProtocol compares its own count
  // afterwards.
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
    // The predicate does the work. Its first call queues all 256 messages; later calls find sent
    // at kBatch and only drain what the peer has received.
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
BENCHMARK(BM_TcpProtocol)->UseRealTime()->MeasureProcessCPUTime();

// Writes seven bits per byte, lowest first, with the high bit set on all but the last, and returns
// the length. For 4096 the low seven bits are 0 and 32 remains, giving 0x80 0x20. Zero still takes
// one byte, and a 64-bit value at most ten, so out needs room for ten.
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

// The anchor runs on one thread, as the layer pair does: the batch's
// frames go out in 64 KiB non-blocking writes, and whatever has arrived is
// read and cut into frames in between, until every message is cut.
void BM_PlainSocket(benchmark::State& state) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0 for bind; getsockname then overwrites addr with the chosen port for connect
  // to use. Connecting before accept works on one thread because the listen backlog completes the
  // handshake.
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
  // Without TCP_NODELAY the kernel could hold back a short final segment while earlier data is
  // unacknowledged.
  int one = 1;
  ::setsockopt(a, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  std::vector<std::uint8_t> message(kMessage, 0x5a);
  std::vector<std::uint8_t> batch;
  // Each frame is 2 + 4096 bytes, so the batch is 256 * 4098 = 1049088 bytes: sixteen full writes
  // of 65536 and one of 512 if the socket accepts each whole.
  for (int i = 0; i < kBatch; ++i) {
    std::uint8_t header[10];
    batch.insert(batch.end(), header, header + PutVarint(header, kMessage));
    batch.insert(batch.end(), message.begin(), message.end());
  }
  constexpr std::size_t kWrite = 64 * 1024;
  // Slightly smaller than a batch, which is enough because whole frames are removed after each
  // read. At most 4097 bytes of a partial frame remain, so recv is never given zero space and a
  // result of 0 means the connection has closed.
  std::vector<std::uint8_t> in(1 << 20);
  for (auto _ : state) {
    std::size_t sent = 0, have = 0;
    int messages = 0;
    while (messages < kBatch) {
      if (sent < batch.size()) {
        // A blocking send could wait forever once the socket buffers fill, since this same thread
        // does the reading. A refused write leaves sent unchanged and is tried again next round.
        const ssize_t n = ::send(a, batch.data() + sent, std::min(kWrite, batch.size() - sent), MSG_DONTWAIT);
        if (n > 0) sent += static_cast<std::size_t>(n);
      }
      const ssize_t n = ::recv(b, in.data() + have, in.size() - have, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN)) break;
      if (n < 0) continue;
      have += static_cast<std::size_t>(n);
      // Cut whole frames: a varint length, then that many bytes.
      std::size_t at = 0;
      while (true) {
        std::uint64_t length = 0;
        std::size_t p = at;
        int shift = 0;
        bool whole = false;
        // Stops at the last received byte or after ten length bytes. A length cut off by the end
        // of the data leaves whole false.
        while (p < have && shift < 64) {
          const std::uint8_t byte = in[p++];
          length |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
          shift += 7;
          if ((byte & 0x80) == 0) {
            whole = true;
            break;
          }
        }
        // An incomplete frame leaves at on its first byte, so its length is decoded again once
        // more data has arrived.
        if (!whole || have - p < length) break;
        benchmark::DoNotOptimize(in[p]);
        at = p + length;
        ++messages;
      }
      // Moves the partial frame to the front for the next read to extend; the ranges may overlap,
      // so memcpy would not do.
      std::memmove(in.data(), in.data() + at, have - at);
      have -= at;
    }
    if (messages != kBatch) state.SkipWithError("messages lost");
  }
  ::close(a);
  ::close(b);
  ::close(listener);
  state.SetBytesProcessed(state.iterations() * kBatch * kMessage);
}
BENCHMARK(BM_PlainSocket)->UseRealTime()->MeasureProcessCPUTime();

}  // namespace

// The names must match the registered rows, including the suffixes that MeasureProcessCPUTime and
// UseRealTime add to them.
int main(int argc, char** argv) {
  return quendalith::bench::RunWithRatios(
      argc, argv,
      {
          {"BM_TcpProtocol/process_time/real_time", "BM_PlainSocket/process_time/real_time",
           "TCP protocol / plain socket time ratio (256 messages of 4 KiB), wall"},
          {"BM_TcpProtocol/process_time/real_time#cpu", "BM_PlainSocket/process_time/real_time#cpu",
           "TCP protocol / plain socket time ratio (256 messages of 4 KiB), process CPU"},
      },
      3);
}
