// Reliable transfer between two peers on loopback, side by side with ENet
// doing the same transfer; a round trip beside a plain UDP echo; and the
// CPU an idle connected pair burns. Prints ours / theirs for each pair.
#include <benchmark/benchmark.h>
#include <enet/enet.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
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

struct EnetPair {
  EnetPair() {
    enet_initialize();
    ENetAddress address{};
    enet_address_set_host(&address, "127.0.0.1");
    address.port = 0;
    server = enet_host_create(&address, 1, 2, 0, 0);
    client = enet_host_create(nullptr, 1, 2, 0, 0);
    ENetAddress to{};
    enet_address_set_host(&to, "127.0.0.1");
    to.port = server->address.port;
    peer = enet_host_connect(client, &to, 2, 0);
    bool client_up = false;
    bool server_up = false;
    ENetEvent event;
    for (int i = 0; i < 5000 && !(client_up && server_up); ++i) {
      if (enet_host_service(client, &event, 1) > 0 && event.type == ENET_EVENT_TYPE_CONNECT) client_up = true;
      if (enet_host_service(server, &event, 1) > 0 && event.type == ENET_EVENT_TYPE_CONNECT) server_up = true;
    }
  }
  ENetHost* server = nullptr;
  ENetHost* client = nullptr;
  ENetPeer* peer = nullptr;
};

EnetPair& Enet() {
  static EnetPair* pair = new EnetPair();
  return *pair;
}

void EnetTransfer(EnetPair& pair, int count, int size) {
  std::vector<char> message(static_cast<std::size_t>(size), 'e');
  for (int i = 0; i < count; ++i) {
    enet_peer_send(pair.peer, 0,
                   enet_packet_create(message.data(), message.size(), ENET_PACKET_FLAG_RELIABLE));
  }
  int received = 0;
  ENetEvent event;
  while (received < count) {
    enet_host_service(pair.client, &event, 0);
    while (enet_host_service(pair.server, &event, 0) > 0) {
      if (event.type == ENET_EVENT_TYPE_RECEIVE) {
        ++received;
        enet_packet_destroy(event.packet);
      }
    }
    std::this_thread::yield();
  }
  // Let the acknowledgements reach the sender before the next round.
  for (int i = 0; i < 3; ++i) {
    enet_host_service(pair.client, &event, 0);
    enet_host_service(pair.server, &event, 0);
  }
}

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

BENCHMARK(BM_RakPeer_Reliable1KiB)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_ENet_Reliable1KiB)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_RakPeer_Split1MB)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_ENet_Fragmented1MB)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_RakPeer_RoundTrip)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainUdp_RoundTrip)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RakPeer_IdlePairCpu)->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return quendalith::bench::RunWithRatios(
      argc, argv,
      {
          {"BM_RakPeer_Reliable1KiB/min_time:1.000", "BM_ENet_Reliable1KiB/min_time:1.000",
           "1 KiB reliable ordered, time ours/ENet (below 1 = faster)"},
          {"BM_RakPeer_Split1MB/min_time:1.000", "BM_ENet_Fragmented1MB/min_time:1.000",
           "1 MB message, time ours/ENet (below 1 = faster)"},
          {"BM_RakPeer_RoundTrip", "BM_PlainUdp_RoundTrip", "round trip, ours/plain UDP echo"},
      });
}
