// Reliable transfer between two peers on loopback, side by side with ENet
// doing the same transfer; a round trip beside a plain UDP echo; and the
// CPU an idle connected pair burns (no anchor). Prints ours / theirs for
// each pair, in wall time and in the CPU time of the whole process (every
// thread of both sides, ours or ENet's).
// Every row runs three times, all in random order, so that ours and the
// anchor's runs alternate; the ratios printed at the end are of the medians.
#include <benchmark/benchmark.h>
#include <enet/enet.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/ratio_reporter.h"
#include "external/raknet/Source/rak_peer.h"
#include "external/raknet/Source/testing/peer_harness.h"
#include "external/raknet/Source/testing/udp_relay.h"

namespace {

using RakNet::testing::PeerHarness;

struct RakPair {
  RakPair() : server(2, 2), client(1, 0) {
    client.ConnectTo(server.port);
    client.WaitFor(RakNet::ConnectAccepted);
    server.WaitFor(RakNet::ConnectConfirmed);
    to = server.Address();
  }
  PeerHarness server;
  PeerHarness client;
  RakNet::SystemAddress to;
};

RakPair& Rak() {
  static RakPair* pair = new RakPair();
  return *pair;
}

// Sends `count` messages of `size` bytes and waits until all arrived.
void RakTransfer(RakPair& pair, int count, int size) {
  std::vector<char> message(static_cast<std::size_t>(size), 'r');
  message[0] = static_cast<char>(RakNet::UserTransportData);
  for (int i = 0; i < count; ++i) {
    pair.client.peer->Send(message.data(), size, RakNet::PriorityMedium, RakNet::ReliableOrdered,
                           1, pair.to, false);
  }
  int received = 0;
  const RakNet::TimeMS start = RakNet::GetTimeMS();
  while (received < count) {
    RakNet::Packet* p = pair.server.peer->Receive();
    if (p == nullptr) {
      // A transfer that stalls is a fault, not a slow run: say what the
      // sender holds and stop.
      if (RakNet::TimeMSElapsed(RakNet::GetTimeMS(), start) > 30000) {
        RakNet::RakNetStatistics s;
        pair.client.peer->GetStatistics(pair.to, &s);
        std::fprintf(stderr,
                     "transfer stalled: %d of %d arrived; sender: %u awaiting ack (%llu bytes), "
                     "%u queued, resent %llu bytes\n",
                     received, count, s.messagesAwaitingAck,
                     static_cast<unsigned long long>(s.bytesAwaitingAck),
                     s.messagesQueued[0] + s.messagesQueued[1] + s.messagesQueued[2] + s.messagesQueued[3],
                     static_cast<unsigned long long>(s.total[RakNet::USER_MESSAGE_BYTES_RESENT]));
        std::abort();
      }
      std::this_thread::yield();
      continue;
    }
    if (p->data[0] == RakNet::UserTransportData) ++received;
    pair.server.peer->DeallocatePacket(p);
  }
}

// ENet's hosts are not thread-safe, so each gets a service thread of its
// own, as each of our peers has its own network threads: the client's
// thread takes the messages the timing thread hands it and sends them, the
// server's counts what arrives. Each waits in `enet_host_service` with a
// 1 ms time-out, ENet's usual service loop: a datagram wakes it at once.
// (Polling without the wait was slower under load, and burned the cores.)
class EnetPair {
 public:
  EnetPair() {
    enet_initialize();
    ENetAddress address{};
    enet_address_set_host(&address, "127.0.0.1");
    address.port = 0;
    server_ = enet_host_create(&address, 1, 2, 0, 0);
    client_ = enet_host_create(nullptr, 1, 2, 0, 0);
    ENetAddress to{};
    enet_address_set_host(&to, "127.0.0.1");
    to.port = server_->address.port;
    peer_ = enet_host_connect(client_, &to, 2, 0);
    bool client_up = false;
    bool server_up = false;
    ENetEvent event;
    for (int i = 0; i < 5000 && !(client_up && server_up); ++i) {
      if (enet_host_service(client_, &event, 1) > 0 && event.type == ENET_EVENT_TYPE_CONNECT) client_up = true;
      if (enet_host_service(server_, &event, 1) > 0 && event.type == ENET_EVENT_TYPE_CONNECT) server_up = true;
    }
    client_thread_ = std::thread([this] { ServeClient(); });
    server_thread_ = std::thread([this] { ServeServer(); });
  }
  ~EnetPair() {
    stop_.store(true);
    client_thread_.join();
    server_thread_.join();
    enet_host_destroy(client_);
    enet_host_destroy(server_);
    enet_deinitialize();
  }

  // Sends `count` messages of `size` bytes and waits until all arrived.
  void Transfer(int count, int size) {
    const long long target = received_.load() + count;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      pending_.push_back({count, size});
    }
    const auto start = std::chrono::steady_clock::now();
    while (received_.load() < target) {
      if (std::chrono::steady_clock::now() - start > std::chrono::seconds(30)) {
        std::fprintf(stderr, "ENet transfer stalled\n");
        std::abort();
      }
      std::this_thread::yield();
    }
  }

 private:
  struct Batch {
    int count;
    int size;
  };

  void ServeClient() {
    ENetEvent event;
    while (!stop_.load()) {
      std::vector<Batch> batches;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        batches.swap(pending_);
      }
      for (const Batch& batch : batches) {
        std::vector<char> message(static_cast<std::size_t>(batch.size), 'e');
        for (int i = 0; i < batch.count; ++i) {
          enet_peer_send(peer_, 0,
                         enet_packet_create(message.data(), message.size(), ENET_PACKET_FLAG_RELIABLE));
        }
      }
      enet_host_service(client_, &event, 1);
    }
  }

  void ServeServer() {
    ENetEvent event;
    while (!stop_.load()) {
      if (enet_host_service(server_, &event, 1) > 0 && event.type == ENET_EVENT_TYPE_RECEIVE) {
        received_.fetch_add(1);
        enet_packet_destroy(event.packet);
      }
    }
  }

  ENetHost* server_ = nullptr;
  ENetHost* client_ = nullptr;
  ENetPeer* peer_ = nullptr;
  std::mutex mutex_;
  std::vector<Batch> pending_;
  std::atomic<long long> received_{0};
  std::atomic<bool> stop_{false};
  std::thread client_thread_;
  std::thread server_thread_;
};

EnetPair& Enet() {
  static EnetPair* pair = new EnetPair();
  return *pair;
}

void EnetTransfer(EnetPair& pair, int count, int size) { pair.Transfer(count, size); }

constexpr int kSmallCount = 1000;
constexpr int kSmallSize = 1024;
constexpr int kBigSize = 1 << 20;

// Resent user bytes and datagram bytes sent per iteration by the sender:
// a transfer that resends is losing datagrams in the socket buffers.
class SenderCounters {
 public:
  explicit SenderCounters(RakPair& pair) : pair_(pair) { Read(&before_); }
  void Report(benchmark::State& state) {
    RakNet::RakNetStatistics after;
    Read(&after);
    const double n = static_cast<double>(state.iterations());
    state.counters["resent_B"] = static_cast<double>(after.total[RakNet::USER_MESSAGE_BYTES_RESENT] -
                                                     before_.total[RakNet::USER_MESSAGE_BYTES_RESENT]) / n;
    state.counters["wire_B"] = static_cast<double>(after.total[RakNet::ACTUAL_BYTES_SENT] -
                                                   before_.total[RakNet::ACTUAL_BYTES_SENT]) / n;
  }

 private:
  void Read(RakNet::RakNetStatistics* out) { pair_.client.peer->GetStatistics(pair_.to, out); }
  RakPair& pair_;
  RakNet::RakNetStatistics before_;
};

void BM_RakPeer_Reliable1KiB(benchmark::State& state) {
  SenderCounters counters(Rak());
  for (auto _ : state) RakTransfer(Rak(), kSmallCount, kSmallSize);
  state.SetBytesProcessed(state.iterations() * kSmallCount * kSmallSize);
  counters.Report(state);
}
void BM_ENet_Reliable1KiB(benchmark::State& state) {
  for (auto _ : state) EnetTransfer(Enet(), kSmallCount, kSmallSize);
  state.SetBytesProcessed(state.iterations() * kSmallCount * kSmallSize);
}
void BM_RakPeer_Split1MB(benchmark::State& state) {
  SenderCounters counters(Rak());
  for (auto _ : state) RakTransfer(Rak(), 1, kBigSize);
  state.SetBytesProcessed(state.iterations() * kBigSize);
  counters.Report(state);
}
void BM_ENet_Fragmented1MB(benchmark::State& state) {
  for (auto _ : state) EnetTransfer(Enet(), 1, kBigSize);
  state.SetBytesProcessed(state.iterations() * kBigSize);
}

// Round trip of one small reliable message echoed by the other side.
void BM_RakPeer_RoundTrip(benchmark::State& state) {
  RakPair& pair = Rak();
  std::atomic<bool> stop{false};
  std::thread echo([&] {
    while (!stop.load()) {
      RakNet::Packet* p = pair.server.peer->Receive();
      if (p == nullptr) {
        std::this_thread::yield();
        continue;
      }
      if (p->data[0] == RakNet::UserTransportData) {
        pair.server.peer->Send(reinterpret_cast<char*>(p->data), static_cast<int>(p->length),
                               RakNet::PriorityImmediate, RakNet::ReliableOrdered, 1, p->systemAddress, false);
      }
      pair.server.peer->DeallocatePacket(p);
    }
  });
  const char message[8] = {static_cast<char>(RakNet::UserTransportData)};
  for (auto _ : state) {
    pair.client.peer->Send(message, 8, RakNet::PriorityImmediate, RakNet::ReliableOrdered, 1, pair.to, false);
    for (;;) {
      RakNet::Packet* p = pair.client.peer->Receive();
      if (p == nullptr) {
        std::this_thread::yield();
        continue;
      }
      const bool done = p->data[0] == RakNet::UserTransportData;
      pair.client.peer->DeallocatePacket(p);
      if (done) break;
    }
  }
  stop.store(true);
  echo.join();
}

void BM_PlainUdp_RoundTrip(benchmark::State& state) {
  RakNet::testing::LoopbackSocket a;
  RakNet::testing::LoopbackSocket b;
  std::atomic<bool> stop{false};
  std::thread echo([&] {
    while (!stop.load()) {
      std::uint16_t from = 0;
      auto datagram = b.Receive(10, &from);
      if (!datagram.empty()) b.SendTo(from, datagram);
    }
  });
  const std::vector<unsigned char> message(8, 1);
  for (auto _ : state) {
    a.SendTo(b.port(), message);
    while (a.Receive(100).empty()) {
    }
  }
  stop.store(true);
  echo.join();
}

// CPU seconds per wall second of a connected pair left idle.
void BM_RakPeer_IdlePairCpu(benchmark::State& state) {
  RakPair& pair = Rak();
  (void)pair;
  double share = 0;
  for (auto _ : state) {
    rusage before{};
    rusage after{};
    getrusage(RUSAGE_SELF, &before);
    RakSleep(1000);
    getrusage(RUSAGE_SELF, &after);
    const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    share = seconds(after.ru_utime) + seconds(after.ru_stime) - seconds(before.ru_utime) -
            seconds(before.ru_stime);
  }
  state.counters["cpu_share"] = share;
}

BENCHMARK(BM_RakPeer_Reliable1KiB)->Unit(benchmark::kMillisecond)->MinTime(1.0)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_ENet_Reliable1KiB)->Unit(benchmark::kMillisecond)->MinTime(1.0)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_RakPeer_Split1MB)->Unit(benchmark::kMillisecond)->MinTime(1.0)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_ENet_Fragmented1MB)->Unit(benchmark::kMillisecond)->MinTime(1.0)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_RakPeer_RoundTrip)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainUdp_RoundTrip)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RakPeer_IdlePairCpu)->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace

#define QW_TRANSFER_ROW(name) name "/min_time:1.000/process_time/real_time"
constexpr const char* kRak1KiB = QW_TRANSFER_ROW("BM_RakPeer_Reliable1KiB");
constexpr const char* kEnet1KiB = QW_TRANSFER_ROW("BM_ENet_Reliable1KiB");
constexpr const char* kRak1MB = QW_TRANSFER_ROW("BM_RakPeer_Split1MB");
constexpr const char* kEnet1MB = QW_TRANSFER_ROW("BM_ENet_Fragmented1MB");
constexpr const char* kRak1KiBCpu = QW_TRANSFER_ROW("BM_RakPeer_Reliable1KiB") "#cpu";
constexpr const char* kEnet1KiBCpu = QW_TRANSFER_ROW("BM_ENet_Reliable1KiB") "#cpu";
constexpr const char* kRak1MBCpu = QW_TRANSFER_ROW("BM_RakPeer_Split1MB") "#cpu";
constexpr const char* kEnet1MBCpu = QW_TRANSFER_ROW("BM_ENet_Fragmented1MB") "#cpu";
#undef QW_TRANSFER_ROW

int main(int argc, char** argv) {
  return quendalith::bench::RunWithRatios(
      argc, argv,
      {
          {kRak1KiB, kEnet1KiB, "1 KiB reliable ordered, wall time ours/ENet (below 1 = faster)"},
          {kRak1KiBCpu, kEnet1KiBCpu, "1 KiB reliable ordered, process CPU time ours/ENet"},
          {kRak1MB, kEnet1MB, "1 MB message, wall time ours/ENet (below 1 = faster)"},
          {kRak1MBCpu, kEnet1MBCpu, "1 MB message, process CPU time ours/ENet"},
          {"BM_RakPeer_RoundTrip", "BM_PlainUdp_RoundTrip", "round trip, ours/plain UDP echo"},
      },
      3);
}
