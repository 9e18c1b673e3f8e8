// Messages through a TCP client shard and the TCP server's shard on
// loopback, against the anchor: plain loopback TCP sockets carrying the same
// varint-framed messages (one blocking send per message, one reader thread
// polling and cutting frames). Sizes 64 B, 1 KiB and 64 KiB; 1 and 4
// sockets; the shard pair with TLS off and on. Each iteration sends a batch
// round-robin over the streams and waits until the receiver has cut every
// message. The shards coalesce queued messages into large writes, so the
// main anchor does too: the same frames packed into 64 KiB writes per
// socket; one blocking send per message is kept as a second anchor. The
// rows run three times each in random order; the ratios shard / anchor of
// the median time per batch, wall and process CPU (both sides have threads),
// are printed at the end for each case.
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

#include "bench/ratio_reporter.h"
#include "foundations/logger.h"
#include "shunt/tcp/tcp_server.h"
#include "shunt/tcp/tcp_shard.h"

namespace {

using namespace quendalith;
using namespace quendalith::shunt::connection;
using quendalith::shunt::netcore::Address;
using quendalith::shunt::netcore::TcpSocket;

// Batch bytes stay within a few MiB: 2000 messages of 64 B are 128,000 bytes, 2000 of 1 KiB are
// 2,048,000, and 64 of 64 KiB are 4 MiB.
std::size_t BatchFor(std::size_t size) { return size >= 65536 ? 64 : 2000; }


// Gives an empty string when the file cannot be opened; the caller sees no error.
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

// The certificate and key are made by one openssl run on the first call and kept for the whole
// process, so later pairs reuse them. The first call comes from ShardPair's constructor, which
// runs before the timed loop.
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
    // Both texts are in memory by now, so the directory can go. The error_code overload keeps a
    // failed removal from throwing, and a leftover directory does not stop the run.
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return made;
  }();
  return identity;
}

// Serves both ends, though only the server's instance is read. Its fields are atomic because the
// benchmark thread polls them while shard threads run: the constructor of ShardPair waits on
// `server_side`, SendBatch on `received`.
struct Counter : TcpShard::Callbacks {
  std::atomic<std::size_t> received{0};
  std::atomic<TcpConnection*> server_side{nullptr};
  void OnConnectionSuccess(TcpConnection* connection) override { server_side = connection; }
  void OnConnectionFailure(TcpConnection*, const ErrorT<shunt::ErrorCode>&) override {}
  void OnReceive(TcpConnection*, std::span<const std::uint8_t>, std::uint64_t) override {
    // Relaxed order is enough: the waiting thread needs the number alone and reads no message data
    // on the strength of it.
    received.fetch_add(1, std::memory_order_relaxed);
  }
  void OnDisconnect(TcpConnection*, const ErrorT<shunt::ErrorCode>&) override {}
  void OnTick() override {}
};

// A client shard and a server with its shard, each on its own thread.
class ShardPair {
 public:
  // Callbacks are set before either thread starts, and the server exists before its thread uses
  // it. The server is given port 0, so the system picks a free port and the client has to ask the
  // server for its address.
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
    // The certificate is self-signed, so the client is handed the server's own certificate as the
    // one to trust.
    client_parameters.trusted_certificate = TestIdentity().certificate;
    client_parameters.socket_count = static_cast<std::uint8_t>(sockets);
    client_parameters.timeout_ms = 20000;
    connection_ = client_.CreateClientConnection(server_->local_address().value(),
                                                 client_parameters);
    // The wait that follows keeps connection set-up, and the TLS handshake where there is one, out
    // of the measured time.
    connection_->InitiateConnection();
    while (server_events_.server_side.load() == nullptr) std::this_thread::yield();
  }
  // Both threads use the members through `this`, so they are joined before any member is
  // destroyed.
  ~ShardPair() {
    connection_->KillConnection();
    stop_ = true;
    server_thread_.join();
    client_thread_.join();
  }
  // Sends `count` copies of the payload and returns once the server side has counted them all.
  // With 4 streams a batch of 2000 puts 500 messages on each.
  void SendBatch(const ByteBuffer& payload, std::size_t count, std::size_t streams) {
    // Read before the first Write: messages arriving during the loop would otherwise be counted
    // into the target as well, and the wait below would never end.
    const std::size_t target = server_events_.received.load() + count;
    for (std::size_t i = 0; i < count; ++i) {
      (void)connection_->Write(i % streams, ByteBuffer(payload));
    }
    while (server_events_.received.load(std::memory_order_relaxed) < target) {
      std::this_thread::yield();
    }
  }

 private:
  // Declaration order matters: the logger and metrics are built before the shards that take them
  // and outlive them, and the server is destroyed before the shard it was given a pointer to.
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
  // One thread can play both ends because the kernel completes a loopback connection to a
  // listening socket before Accept is called.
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
    // Started last, since Read keeps pointers into `receivers_`; growing that vector afterwards
    // would leave them dangling.
    reader_ = std::thread([this] { Read(); });
  }
  ~PlainPair() {
    stop_ = true;
    reader_.join();
  }
  // `batched`: frames gathered per socket and written 64 KiB at a time.
  void SendBatch(const ByteBuffer& payload, std::size_t count, bool batched) {
    const std::size_t target = received_.load() + count;
    // One gathering buffer per socket; each is empty between batches because SendBatch ends by
    // flushing them all.
    pending_.resize(senders_.size());
    ByteBuffer frame;
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t socket = i % senders_.size();
      // A frame as large as a write goes out alone, as the shards send it.
      if (!batched || payload.size() >= kWriteBytes) {
        // Anything gathered earlier for this socket must precede this frame. Within one batch the
        // size and mode do not change, so nothing is pending here and Flush returns at once.
        Flush(socket);
        frame.clear();
        AppendFrame(frame, payload.span());
        (void)shunt::netcore::BlockingWriteAll(senders_[socket], frame.span());
        continue;
      }
      ByteBuffer& pending = pending_[socket];
      AppendFrame(pending, payload.span());
      // A write may exceed 64 KiB by part of a frame. With 1 KiB payloads the 64th frame crosses
      // the limit, so on one socket a batch of 2000 makes 31 such writes and leaves 16 frames for
      // the final flush.
      if (pending.size() >= kWriteBytes) Flush(socket);
    }
    // Sends the partly filled buffers; without this their frames would never arrive and the wait
    // below would not finish.
    for (std::size_t socket = 0; socket < pending_.size(); ++socket) Flush(socket);
    while (received_.load(std::memory_order_relaxed) < target) std::this_thread::yield();
  }

 private:
  void Read() {
    // One buffer per socket, kept across polls, so a frame split between two reads is completed by
    // later bytes.
    std::vector<ByteBuffer> buffers(receivers_.size());
    std::vector<shunt::netcore::Selector> selectors(receivers_.size());
    for (std::size_t i = 0; i < receivers_.size(); ++i) {
      selectors[i].tcp_socket = &receivers_[i];
      selectors[i].wanted = shunt::netcore::Selector::kReadable;
    }
    while (!stop_) {
      auto ready = shunt::netcore::Select(selectors.data(), selectors.size(), 1);
      // Nothing ready, or a failed poll, goes back to the loop condition, which is how the thread
      // notices `stop_`.
      if (!ready.ok() || ready.value() == 0) continue;
      for (std::size_t i = 0; i < receivers_.size(); ++i) {
        if (selectors[i].ready == 0) continue;
        ByteBuffer& buffer = buffers[i];
        // Drains the socket in 16 KiB steps until a short read. With 40,000 bytes waiting the
        // reads give 16384, 16384 and 7232. With exactly 32,768 a third read finds nothing, which
        // is why the receiving sockets must be non-blocking.
        while (true) {
          std::uint8_t* room = buffer.extend_back(16384);
          auto n = receivers_[i].Read({room, 16384});
          const std::size_t got = n.ok() ? n.value() : 0;
          // Gives back the unused room, so the buffer ends at the last byte received and the
          // cutter never sees unwritten bytes.
          buffer.consume_back(16384 - got);
          if (got < 16384) break;
        }
        while (true) {
          const CutFrame cut = CutFrameAtFront(buffer.span(), 1 << 20);
          // Whatever does not form a whole frame stays at the front of the buffer for the next
          // round.
          if (cut.status != CutFrame::Status::kOk) break;
          buffer.consume_front(cut.header_length + cut.payload_length);
          received_.fetch_add(1, std::memory_order_relaxed);
        }
      }
    }
  }

  static constexpr std::size_t kWriteBytes = 65536;

  // Does nothing on an empty buffer, so callers need not check. The write blocks until it is done
  // with the buffer, which is cleared only afterwards.
  void Flush(std::size_t socket) {
    ByteBuffer& pending = pending_[socket];
    if (pending.size() == 0) return;
    (void)shunt::netcore::BlockingWriteAll(senders_[socket], pending.span());
    pending.clear();
  }

  // After construction the sending thread uses `senders_` and `pending_` and the reader uses
  // `receivers_`, so only the counter and the stop flag are shared and atomic.
  std::vector<TcpSocket> senders_;
  std::vector<TcpSocket> receivers_;
  std::vector<ByteBuffer> pending_;
  std::atomic<std::size_t> received_{0};
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

// `send` must not return before the whole batch has been received, or an iteration would time only
// the queuing. The byte rate counts payload without frame headers: 128,000 bytes per iteration at
// 64 B.
template <typename Send>
void Run(benchmark::State& state, std::size_t size, Send send) {
  const std::size_t batch = BatchFor(size);
  const ByteBuffer payload(std::vector<std::uint8_t>(size, 0x5A).data(), size);
  for (auto _ : state) send(payload, batch);
  const auto messages = state.iterations() * static_cast<std::int64_t>(batch);
  state.SetItemsProcessed(messages);
  state.SetBytesProcessed(messages * static_cast<std::int64_t>(size));
}

void BM_ShardPair(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const auto sockets = static_cast<std::size_t>(state.range(1));
  const bool tls = state.range(2) != 0;
  ShardPair pair(sockets, tls);
  Run(state, size, [&](const ByteBuffer& payload, std::size_t count) {
    // The socket count doubles as the number of streams to rotate over.
    pair.SendBatch(payload, count, sockets);
  });
}

// The third argument is not read here; it is 0 in each plain row and only gives the names the same
// shape as the shard's.
template <bool kBatched>
void BM_Plain(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const auto sockets = static_cast<std::size_t>(state.range(1));
  PlainPair pair(sockets);
  Run(state, size,
      [&](const ByteBuffer& payload, std::size_t count) { pair.SendBatch(payload, count, kBatched); });
}

// Registers six rows, or twelve with TLS. The arguments and the two timing options all become part
// of a row's name, which main spells out again.
void Cases(benchmark::internal::Benchmark* b, bool with_tls) {
  for (std::int64_t size : {64, 1024, 65536}) {
    for (std::int64_t sockets : {1, 4}) {
      b->Args({size, sockets, 0});
      if (with_tls) b->Args({size, sockets, 1});
    }
  }
  b->UseRealTime()->MeasureProcessCPUTime();
}

BENCHMARK(BM_Plain<true>)->Name("BM_PlainBatched")->Apply([](auto* b) { Cases(b, false); });
BENCHMARK(BM_Plain<false>)->Name("BM_PlainSockets")->Apply([](auto* b) { Cases(b, false); });
BENCHMARK(BM_ShardPair)->Apply([](auto* b) { Cases(b, true); });

}  // namespace

int main(int argc, char** argv) {
  quendalith::bench::WallAndCpuRatios ratios;
  for (int size : {64, 1024, 65536}) {
    for (int sockets : {1, 4}) {
      // Built with append: GCC 12 warns (falsely) about "literal" + std::string.
      std::string args("/");
      args.append(std::to_string(size)).append("/").append(std::to_string(sockets));
      std::string what = std::to_string(size);
      what.append(" B, ").append(std::to_string(sockets)).append(" socket(s)");
      // Must reproduce the registered name exactly, for example
      // BM_ShardPair/1024/4/1/process_time/real_time. A change to Cases or to a Name call has to
      // be repeated here.
      const auto row = [&](const char* name, const char* tls) {
        return std::string(name).append(args).append(tls).append("/process_time/real_time");
      };
      ratios.Add(row("BM_ShardPair", "/0"), row("BM_PlainBatched", "/0"), "shard / plain batched, " + what);
      // The plain rows have no TLS variant, so both shard rows are held against the same
      // unencrypted anchor, and this ratio includes the cost of encryption.
      ratios.Add(row("BM_ShardPair", "/1"), row("BM_PlainBatched", "/0"), "shard TLS / plain batched, " + what);
      ratios.Add(row("BM_ShardPair", "/0"), row("BM_PlainSockets", "/0"),
          "shard / plain one send per message, " + what);
    }
  }
  return quendalith::bench::RunWithRatios(argc, argv, ratios.ratios(), 3);
}
