// Datagrams per second through the UDP datagram layer on loopback (buffered
// send: one sendmmsg per 128; receive: one recvmmsg per batch), side by side
// with two plain-socket anchors of the same sizes in the same run: a
// sendto/recvfrom loop (one call per datagram) and sendmmsg/recvmmsg (as many
// per call as the kernel takes), which batches as the layer does. Each
// iteration moves 128 datagrams through each of the three in turn and times
// them separately; the counters report the three rates and the anchors' time
// over the layer's as "ratio_mmsg" (the main anchor) and "ratio_single".
// Each size runs three times, the rows in random order; the medians of the
// two ratios are printed at the end.
#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "foundations/address.h"
#include "bench/plain_mmsg.h"
#include "bench/ratio_reporter.h"
#include "foundations/udp_socket.h"
#include "shunt/runtime/udp_datagram_layer.h"

namespace {

using quendalith::shunt::datagram::UdpDatagramLayer;
using quendalith::shunt::netcore::Address;
using quendalith::shunt::netcore::UdpSocket;
using Clock = std::chrono::steady_clock;

constexpr int kBatch = 128;

UdpSocket Bound() {
  UdpSocket s = UdpSocket::Create(Address::Family::IPV4).value();
  (void)s.Bind(quendalith::shunt::netcore::detail::LoopbackAddress(Address::Family::IPV4, 0));
  (void)s.SetRecvBufferSize(4 << 20);
  (void)s.SetSendBufferSize(4 << 20);
  return s;
}

int Fd(const UdpSocket& s) { return quendalith::shunt::netcore::detail::GetImpl(s)->descriptor; }

void BM_UdpDatagramLayerVsPlain(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint8_t> payload(size, 0x5a);

  UdpDatagramLayer sender = UdpDatagramLayer::Create(Bound(), true).value();
  UdpDatagramLayer receiver = UdpDatagramLayer::Create(Bound(), false).value();
  const Address to = receiver.local_address().value();

  UdpSocket plain_sender = Bound();
  UdpSocket plain_receiver = Bound();
  const Address plain_to = plain_receiver.local_address().value();
  std::vector<std::uint8_t> buffer(2048);
  UdpSocket mmsg_sender = Bound();
  UdpSocket mmsg_receiver = Bound();
  const Address mmsg_to = mmsg_receiver.local_address().value();
  quendalith::bench::PlainMmsg mmsg(kBatch, 2048);

  double layer_seconds = 0, plain_seconds = 0, mmsg_seconds = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int i = 0; i < kBatch; ++i) (void)sender.Send(to, payload);
    (void)sender.Flush();
    for (int got = 0; got < kBatch;) {
      auto r = receiver.Receive(1000);
      if (r.ok()) {
        ++got;
      } else if (r.error().code == quendalith::shunt::netcore::ErrorCode::TIMED_OUT) {
        state.SkipWithError("layer lost datagrams");
        break;
      }
    }
    auto t1 = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      (void)::sendto(Fd(plain_sender), payload.data(), payload.size(), 0,
                     plain_to.sockaddr_data(), plain_to.length());
    }
    for (int i = 0; i < kBatch; ++i) {
      (void)::recvfrom(Fd(plain_receiver), buffer.data(), buffer.size(), 0, nullptr, nullptr);
    }
    auto t2 = Clock::now();
    if (!mmsg.Move(Fd(mmsg_sender), mmsg_to.sockaddr_data(), mmsg_to.length(), Fd(mmsg_receiver), payload)) {
      state.SkipWithError("sendmmsg/recvmmsg failed");
      break;
    }
    auto t3 = Clock::now();
    layer_seconds += std::chrono::duration<double>(t1 - t0).count();
    plain_seconds += std::chrono::duration<double>(t2 - t1).count();
    mmsg_seconds += std::chrono::duration<double>(t3 - t2).count();
  }
  const double n = static_cast<double>(state.iterations()) * kBatch;
  state.counters["layer_dps"] = n / layer_seconds;
  state.counters["plain_dps"] = n / plain_seconds;
  state.counters["mmsg_dps"] = n / mmsg_seconds;
  // > 1: the layer is faster.
  state.counters["ratio_mmsg"] = mmsg_seconds / layer_seconds;
  state.counters["ratio_single"] = plain_seconds / layer_seconds;
  state.SetItemsProcessed(static_cast<std::int64_t>(n * 2));
}

BENCHMARK(BM_UdpDatagramLayerVsPlain)->Arg(64)->Arg(512)->Arg(1200);

}  // namespace

int main(int argc, char** argv) {
  if (!quendalith::bench::InitializeInterleaved(argc, argv, 3)) return 1;
  quendalith::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const char* size : {"64", "512", "1200"}) {
    const std::string row = std::string("BM_UdpDatagramLayerVsPlain/") + size;
    reporter.PrintTime((row + "@ratio_mmsg").c_str(),
                       (std::string("layer throughput / plain sendmmsg+recvmmsg, ") + size + " B").c_str());
    reporter.PrintTime((row + "@ratio_single").c_str(),
                       (std::string("layer throughput / plain sendto+recvfrom, ") + size + " B").c_str());
  }
  benchmark::Shutdown();
  return 0;
}
