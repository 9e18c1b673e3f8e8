// The shove engine moving batches of worker-like messages between two
// engines over a perfect in-memory datagram channel (virtual 16 ms ticks,
// acknowledgements flowing back), beside its anchor: zstd level 3
// compressing and decompressing the same messages in packet-sized chunks,
// the work any compressing datagram protocol must do for them.
// Every row runs three times, all in random order, so that ours and the
// anchor's runs alternate; the ratios printed at the end are of the medians.
#include <benchmark/benchmark.h>
#include <zstd.h>

#include <deque>
#include <random>
#include <string>
#include <vector>

#include "bench/protocols/message_corpus.h"
#include "bench/ratio_reporter.h"
#include "foundations/internal_metrics.h"
#include "shunt/protocols/shove_engine.h"

namespace {

using namespace quendalith;
using namespace quendalith::shunt::protocol;

constexpr std::uint64_t kMtu = 1200;

const std::vector<std::string>& Corpus() { return bench::MessageCorpus(); }

struct Wire {
  std::deque<std::pair<shove_protocol::Bytes, shunt::connection::PayloadType>> packets;
};

void BM_Shove(benchmark::State& state) {
  InternalMetrics metrics;
  shove_protocol a(kMtu, &metrics, 1 << 24), b(kMtu, &metrics, 1 << 24);
  Wire a_to_b, b_to_a;
  std::uint64_t delivered = 0, in_bytes = 0, out_bytes = 0;
  a.set_callables([&](shove_protocol::Bytes p, shunt::connection::PayloadType t) {
    out_bytes += p.size();
    a_to_b.packets.emplace_back(std::move(p), t);
  }, [](shove_protocol::Bytes) {}, [](std::int64_t) {});
  b.set_callables([&](shove_protocol::Bytes p, shunt::connection::PayloadType t) { b_to_a.packets.emplace_back(std::move(p), t); },
                  [&](shove_protocol::Bytes) { ++delivered; }, [](std::int64_t) {});
  std::int64_t now = 0;
  auto pump = [&](Wire& w, shove_protocol& to) {
    while (!w.packets.empty()) {
      auto [p, t] = std::move(w.packets.front());
      w.packets.pop_front();
      if (!to.InputPayload(std::move(p), t, now).ok()) std::abort();
    }
  };
  for (auto _ : state) {
    const std::uint64_t target = delivered + Corpus().size();
    for (const auto& m : Corpus()) {
      a.queue_op(shove_protocol::Bytes(reinterpret_cast<const std::uint8_t*>(m.data()), m.size()));
      in_bytes += m.size();
    }
    while (delivered < target || a.oldest_unacknowledged_op() < a.next_op_id()) {
      now += 16;
      if (!a.Update(now).ok() || !b.Update(now).ok()) std::abort();
      pump(a_to_b, b);
      pump(b_to_a, a);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(in_bytes));
  state.counters["wire_ratio"] = static_cast<double>(out_bytes) / static_cast<double>(in_bytes);
}
BENCHMARK(BM_Shove);

void BM_ZstdPacketChunks(benchmark::State& state) {
  // Chunks of about twice the packet size, as a packetizer first asks for.
  std::vector<std::string> chunks(1);
  for (const auto& m : Corpus()) {
    if (chunks.back().size() + m.size() > 2 * kMtu && !chunks.back().empty()) chunks.emplace_back();
    chunks.back() += m;
  }
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  std::vector<char> out(ZSTD_compressBound(4 * kMtu)), back(4 * kMtu);
  std::uint64_t in_bytes = 0;
  for (auto _ : state) {
    for (const auto& c : chunks) {
      const std::size_t n = ZSTD_compressCCtx(cctx, out.data(), out.size(), c.data(), c.size(), 3);
      benchmark::DoNotOptimize(ZSTD_decompressDCtx(dctx, back.data(), back.size(), out.data(), n));
      in_bytes += c.size();
    }
  }
  ZSTD_freeCCtx(cctx);
  ZSTD_freeDCtx(dctx);
  state.SetBytesProcessed(static_cast<std::int64_t>(in_bytes));
}
BENCHMARK(BM_ZstdPacketChunks);

}  // namespace

int main(int argc, char** argv) {
  return quendalith::bench::RunWithRatios(
      argc, argv,
      {
          {"BM_Shove", "BM_ZstdPacketChunks",
           "shove engine pair / zstd level 3 packet chunks time ratio (batch of 64 messages)"},
      },
      3);
}
