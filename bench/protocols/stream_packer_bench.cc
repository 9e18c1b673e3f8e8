// Packing and compressing batches of worker-like messages with the stream
// packer (frame mode, level 3) beside plain zstd level 3 (what `zstd -b3`
// measures) over the same batches.
// Every row runs three times, all in random order, so that ours and the
// anchor's runs alternate; the ratios printed at the end are of the medians.
#include <benchmark/benchmark.h>
#include <zstd.h>

#include <random>
#include <string>
#include <vector>

#include "bench/protocols/message_corpus.h"
#include "bench/ratio_reporter.h"
#include "foundations/internal_metrics.h"
#include "shunt/protocols/stream_packer.h"

namespace {

using namespace quendalith;
using namespace quendalith::shunt::protocol;

const std::vector<std::string>& Corpus() { return bench::MessageCorpus(); }

std::span<const std::uint8_t> Span(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

void BM_StreamPacker(benchmark::State& state) {
  InternalMetrics metrics;
  std::size_t out_bytes = 0, in_bytes = 0;
  StreamPacker packer(false, compression::ZstdCompression::Mode::kFrame, std::nullopt,
                      shunt::CompressionParameters{3, 4194304}, metrics,
                      StreamPacker::Output([&](ByteBuffer b, std::uint64_t, StreamPacker::PayloadType) {
                        out_bytes += b.size();
                      }),
                      1, 1 << 24);
  for (auto _ : state) {
    for (const auto& m : Corpus()) {
      (void)packer.SendMessage({}, Span(m), 0);
      in_bytes += m.size();
    }
    (void)packer.Flush();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(in_bytes));
  state.counters["ratio"] = static_cast<double>(out_bytes) / static_cast<double>(in_bytes);
}
BENCHMARK(BM_StreamPacker);

void BM_Zstd3(benchmark::State& state) {
  std::string joined;
  for (const auto& m : Corpus()) joined += m;
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  std::vector<char> out(ZSTD_compressBound(joined.size()));
  std::size_t out_bytes = 0, in_bytes = 0;
  for (auto _ : state) {
    out_bytes += ZSTD_compressCCtx(cctx, out.data(), out.size(), joined.data(), joined.size(), 3);
    in_bytes += joined.size();
  }
  ZSTD_freeCCtx(cctx);
  state.SetBytesProcessed(static_cast<std::int64_t>(in_bytes));
  state.counters["ratio"] = static_cast<double>(out_bytes) / static_cast<double>(in_bytes);
}
BENCHMARK(BM_Zstd3);

}  // namespace

int main(int argc, char** argv) {
  return quendalith::bench::RunWithRatios(
      argc, argv,
      {
          {"BM_StreamPacker", "BM_Zstd3",
           "stream packer / zstd level 3 time ratio (batch of 64 messages)"},
      },
      3);
}
