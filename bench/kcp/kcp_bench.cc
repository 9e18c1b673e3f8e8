// The KCP engine on a virtual clock, three ways:
//  - two engines in memory moving 2000 messages of 1 KiB (fast mode, windows
//    1024) at 0 % and 10 % loss, beside the cost floor: the same messages
//    copied through the same kind of in-memory link with no reliability;
//  - 100 / 1000 / 10000 segments arriving in reverse order (the receive
//    buffer must stay near linear: time per segment should not grow; no
//    anchor, the sizes are set against one another);
//  - the reference simulation: 10 % loss each way, one-way delay uniform in
//    30..62 ms (round trip 60..125 ms), windows 128, an 8-byte message every
//    20 ms echoed back, 1000 rounds, fast mode (no-delay, 10 ms interval,
//    fast resend 2, no congestion window) over ten seeds; the headline is
//    that set-up's average and maximum round trip over the published
//    fast-mode figures for it (mean and spread over the seeds). A 5 %-each-way
//    row follows for comparison; it is not the published set-up.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "shunt/datagram/ikcp.h"
#include "shunt/datagram/ikcp_init.h"
#include "shunt/datagram/testing/ikcp.h"
#include "tests/support/lossy_network.h"

namespace {

using quendalith::shunt::datagram::testing::KcpEnd;
using quendalith::shunt::datagram::testing::Segment;
using quendalith::testing::LossyChannel;
using quendalith::testing::LossyOptions;

// The RTO the library's KCP streams compute (fast mode: 30 ms floor, 10 ms
// granularity), so the simulation runs the engine as the library does.
struct RtoEstimator {
  double srtt = 0, rttvar = 0;
  bool first = true;
  static std::int32_t Callback(void* user, std::int32_t rtt) {
    auto* self = static_cast<RtoEstimator*>(user);
    const double r = rtt;
    if (self->first) {
      self->srtt = r;
      self->rttvar = r / 2;
      self->first = false;
    } else {
      self->rttvar = 0.75 * self->rttvar + 0.25 * std::fabs(r - self->srtt);
      self->srtt = 0.875 * self->srtt + 0.125 * r;
    }
    const double rto = std::min(60000.0, std::max(30.0, self->srtt + std::max(4 * self->rttvar, 10.0)));
    return static_cast<std::int32_t>(rto + 0.5);
  }
};

void FastMode(KcpEnd& end, int window, RtoEstimator& estimator) {
  ikcp_nodelay(end.kcp, 1, 10, 2, 1);
  ikcp_wndsize(end.kcp, window, window);
  end.kcp->timeout_cb = &RtoEstimator::Callback;
  end.kcp->timeout_user = &estimator;
}

constexpr int kMessages = 2000;
const std::string& KiB() {
  static const std::string message = [] {
    std::string m(1024, 'x');
    for (std::size_t i = 0; i < m.size(); ++i) m[i] = static_cast<char>(i * 31);
    return m;
  }();
  return message;
}

// One direction of an in-memory link with seeded loss and no delay:
// datagrams pushed in one step arrive in the next. Buffers are recycled so
// the link costs what the plain-copy floor costs, not the engine's share.
struct Link {
  explicit Link(double loss_rate, std::uint64_t seed) : loss(loss_rate), random(seed) {}
  static int Output(const char* buf, int len, IKCPCB*, void* user) {
    auto* link = static_cast<Link*>(user);
    if (link->loss > 0 && std::uniform_real_distribution<double>(0, 1)(link->random) < link->loss) return 0;
    std::vector<char> datagram;
    if (!link->pool.empty()) {
      datagram = std::move(link->pool.back());
      link->pool.pop_back();
    }
    datagram.assign(buf, buf + len);
    link->pending.push_back(std::move(datagram));
    return 0;
  }
  void DeliverTo(IKCPCB* kcp, std::uint32_t now) {
    arriving.swap(pending);
    kcp->current = now;
    for (auto& d : arriving) {
      ikcp_input(kcp, d.data(), static_cast<long>(d.size()));
      pool.push_back(std::move(d));
    }
    arriving.clear();
  }
  double loss;
  std::mt19937_64 random;
  std::vector<std::vector<char>> pending, arriving, pool;
};

struct BenchEnd {
  BenchEnd(Link& out, int window) {
    quendalith::shunt::protocol::EnsureIkcpIsInitialized();
    kcp = ikcp_create(1, &out, 4, histogram, &RtoEstimator::Callback, &estimator, &Packet, this);
    ikcp_setoutput(kcp, &Link::Output);
    ikcp_nodelay(kcp, 1, 10, 2, 1);
    ikcp_wndsize(kcp, window, window);
  }
  ~BenchEnd() { ikcp_release(kcp); }
  static void Packet(void* user, std::uint32_t acked) {
    if (acked == 0) ++static_cast<BenchEnd*>(user)->resends;
  }
  IKCPCB* kcp;
  std::uint32_t histogram[4] = {};
  RtoEstimator estimator;
  std::uint64_t resends = 0;
};

// kMessages 1 KiB messages from a to b, 1 ms steps of a virtual clock.
void BM_KcpPair1KiB(benchmark::State& state) {
  const double loss = static_cast<double>(state.range(0)) / 100;
  std::uint64_t resends = 0, virtual_ms = 0, runs = 0;
  std::vector<char> scratch(2048);
  for (auto _ : state) {
    Link a_to_b(loss, 7 + runs), b_to_a(loss, 1007 + runs);
    BenchEnd a(a_to_b, 1024), b(b_to_a, 1024);
    int queued = 0, delivered = 0;
    std::uint32_t now = 0;
    for (; delivered < kMessages || ikcp_waitsnd(a.kcp) > 0; ++now) {
      while (queued < kMessages && ikcp_waitsnd(a.kcp) < 2048) {
        ikcp_send(a.kcp, KiB().data(), static_cast<int>(KiB().size()));
        ++queued;
      }
      a_to_b.DeliverTo(b.kcp, now);
      b_to_a.DeliverTo(a.kcp, now);
      while (ikcp_recv(b.kcp, scratch.data(), static_cast<int>(scratch.size())) >= 0) ++delivered;
      ikcp_update(a.kcp, now);
      ikcp_update(b.kcp, now);
    }
    resends += a.resends;
    virtual_ms += now;
    ++runs;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(runs) * kMessages);
  state.counters["resends_per_run"] = static_cast<double>(resends) / static_cast<double>(runs);
  state.counters["virtual_ms_per_run"] = static_cast<double>(virtual_ms) / static_cast<double>(runs);
}

// The cost floor: the same messages copied into datagrams, through a queue
// of the same kind, and out again.
void BM_PlainCopy1KiB(benchmark::State& state) {
  for (auto _ : state) {
    std::deque<std::vector<std::uint8_t>> link;
    std::vector<char> out(2048);
    int delivered = 0;
    for (int m = 0; m < kMessages; ++m) {
      link.emplace_back(KiB().begin(), KiB().end());
      if (link.size() >= 32 || m + 1 == kMessages) {
        while (!link.empty()) {
          std::memcpy(out.data(), link.front().data(), link.front().size());
          link.pop_front();
          ++delivered;
        }
      }
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::DoNotOptimize(delivered);
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
}

// N segments arriving last-first: each is filed out of order until the
// first one arrives and releases them all.
void BM_OutOfOrderSegments(benchmark::State& state) {
  const auto n = static_cast<std::uint32_t>(state.range(0));
  std::vector<std::vector<std::uint8_t>> segments;
  for (std::uint32_t sn = n; sn-- > 0;) segments.push_back(Segment(1, IKCP_CMD_PUSH, 0, 128, 0, sn, 0, "payload!"));
  std::vector<char> scratch(64);
  for (auto _ : state) {
    KcpEnd end(1);
    ikcp_wndsize(end.kcp, static_cast<int>(n) + 16, static_cast<int>(n) + 16);
    end.kcp->rcv_cap = n + 16;
    ikcp_update(end.kcp, 0);
    for (const auto& s : segments) end.Input(s);
    int got = 0;
    while (ikcp_recv(end.kcp, scratch.data(), static_cast<int>(scratch.size())) >= 0) ++got;
    if (got != static_cast<int>(n)) state.SkipWithError("segments lost");
    ikcp_flush(end.kcp);  // acknowledgements out
  }
  state.SetItemsProcessed(state.iterations() * n);
}

struct EchoRun {
  double average = 0;
  std::uint32_t maximum = 0;
  int rounds = 0;
};

// One run of the reference set-up; `loss` per direction.
EchoRun EchoSimulation(double loss, std::uint64_t seed) {
  constexpr int kRounds = 1000;
  LossyOptions options;
  options.loss = loss;
  options.min_delay_ms = 30;
  options.max_delay_ms = 62;
  options.seed = seed;
  LossyChannel a_to_b(options);
  options.seed = seed + 1000;
  LossyChannel b_to_a(options);
  RtoEstimator ea, eb;
  KcpEnd a(0x11223344), b(0x11223344);
  FastMode(a, 128, ea);
  FastMode(b, 128, eb);
  std::uint64_t total = 0;
  EchoRun run;
  int sent = 0;
  char buffer[64];
  for (std::uint32_t now = 0; run.rounds < kRounds && now < 600000; ++now) {
    if (sent < kRounds && now % 20 == 0) {
      std::uint32_t message[2] = {static_cast<std::uint32_t>(sent++), now};
      ikcp_send(a.kcp, reinterpret_cast<const char*>(message), sizeof message);
    }
    for (const auto& d : a_to_b.PopDue(now)) {
      b.kcp->current = now;
      b.Input(d);
    }
    for (const auto& d : b_to_a.PopDue(now)) {
      a.kcp->current = now;
      a.Input(d);
    }
    for (int n; (n = ikcp_recv(b.kcp, buffer, sizeof buffer)) >= 0;) ikcp_send(b.kcp, buffer, n);
    for (int n; (n = ikcp_recv(a.kcp, buffer, sizeof buffer)) == 8;) {
      std::uint32_t message[2];
      std::memcpy(message, buffer, sizeof message);
      if (message[0] != static_cast<std::uint32_t>(run.rounds)) return EchoRun{};
      const std::uint32_t rtt = now - message[1];
      total += rtt;
      run.maximum = std::max(run.maximum, rtt);
      ++run.rounds;
    }
    ikcp_update(a.kcp, now);
    ikcp_update(b.kcp, now);
    for (const auto& d : a.TakeSent()) a_to_b.Push(d, now);
    for (const auto& d : b.TakeSent()) b_to_a.Push(d, now);
  }
  run.average = run.rounds > 0 ? static_cast<double>(total) / run.rounds : 0;
  return run;
}

// Per loss rate (per mille, per direction): each seed's run.
constexpr int kSeeds = 10;
constexpr double kPublishedAverageMs = 138, kPublishedMaximumMs = 392;
std::map<std::int64_t, std::vector<EchoRun>> g_echo;

void BM_ReferenceEchoSimulation(benchmark::State& state) {
  const double loss = static_cast<double>(state.range(0)) / 1000;
  std::vector<EchoRun> runs;
  for (auto _ : state) {
    runs.clear();
    for (std::uint64_t seed = 1; seed <= kSeeds; ++seed) {
      runs.push_back(EchoSimulation(loss, seed));
      if (runs.back().rounds != 1000) state.SkipWithError("echo lost or out of order");
    }
  }
  g_echo[state.range(0)] = runs;
  double average = 0, maximum = 0;
  for (const EchoRun& run : runs) {
    average += run.average / kSeeds;
    maximum += run.maximum / static_cast<double>(kSeeds);
  }
  state.counters["avg_rtt_ms"] = average;
  state.counters["max_rtt_ms"] = maximum;
}

// Mean, standard deviation, lowest and highest of `values`.
struct Spread {
  double mean = 0, deviation = 0, low = 0, high = 0;
};
Spread SpreadOf(const std::vector<double>& values) {
  Spread s;
  if (values.empty()) return s;
  s.low = s.high = values.front();
  for (double v : values) {
    s.mean += v / static_cast<double>(values.size());
    s.low = std::min(s.low, v);
    s.high = std::max(s.high, v);
  }
  for (double v : values) s.deviation += (v - s.mean) * (v - s.mean) / static_cast<double>(values.size());
  s.deviation = std::sqrt(s.deviation);
  return s;
}

// Ours over the published figure, per seed: average and maximum round trip.
void PrintEchoRatios(const char* what, const std::vector<EchoRun>& runs) {
  std::vector<double> averages, maxima, average_ratios, maximum_ratios;
  for (const EchoRun& run : runs) {
    averages.push_back(run.average);
    maxima.push_back(run.maximum);
    average_ratios.push_back(run.average / kPublishedAverageMs);
    maximum_ratios.push_back(run.maximum / kPublishedMaximumMs);
  }
  const Spread a = SpreadOf(averages), m = SpreadOf(maxima);
  const Spread ar = SpreadOf(average_ratios), mr = SpreadOf(maximum_ratios);
  std::printf("%s, %zu seeds: average round trip %.1f ms (%.1f..%.1f), maximum %.0f ms (%.0f..%.0f)\n", what,
              runs.size(), a.mean, a.low, a.high, m.mean, m.low, m.high);
  std::printf("  ratio to the published fast mode (138 ms average, 392 ms maximum): average %.2f "
              "(sd %.2f, %.2f..%.2f), maximum %.2f (sd %.2f, %.2f..%.2f)\n",
              ar.mean, ar.deviation, ar.low, ar.high, mr.mean, mr.deviation, mr.low, mr.high);
}

BENCHMARK(BM_KcpPair1KiB)->Arg(0)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainCopy1KiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OutOfOrderSegments)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ReferenceEchoSimulation)->Arg(100)->Arg(50)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Every run frees megabytes of segments at once; glibc would hand the heap
  // top back to the kernel and fault it in again on the next run, which a
  // long-lived process does not see. Keep it, as a warmed process would.
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  // Repeated rows in random order: the engine's runs and the plain copies
  // alternate, and their medians are compared.
  if (!quendalith::bench::InitializeInterleaved(argc, argv, 3)) return 1;
  quendalith::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio("BM_KcpPair1KiB/0/real_time", "BM_PlainCopy1KiB/real_time",
                      "KCP pair / plain copy time ratio (2000 x 1 KiB, no loss)");
  reporter.PrintRatio("BM_KcpPair1KiB/10/real_time", "BM_PlainCopy1KiB/real_time",
                      "KCP pair / plain copy time ratio (2000 x 1 KiB, 10 % loss)");
  reporter.PrintRatio("BM_OutOfOrderSegments/1000/real_time", "BM_OutOfOrderSegments/100/real_time",
                      "out-of-order filing, time per segment, 1000 / 100 segments", 10);
  reporter.PrintRatio("BM_OutOfOrderSegments/10000/real_time", "BM_OutOfOrderSegments/1000/real_time",
                      "out-of-order filing, time per segment, 10000 / 1000 segments", 10);
  if (g_echo.count(100) != 0) {
    PrintEchoRatios("headline: reference echo simulation, the published set-up (10 % loss each way)",
                    g_echo[100]);
  }
  if (g_echo.count(50) != 0) {
    PrintEchoRatios("for comparison only: 5 % loss each way (10 % per round trip; not the published set-up)",
                    g_echo[50]);
  }
  benchmark::Shutdown();
  return 0;
}
