// Two reliability layers wired together in memory (no loss, 1 ms steps of
// a test clock): 1 KiB reliable ordered messages and 1 MB split messages,
// each beside its anchor, which moves the same payloads through the same
// kind of in-memory link as plain copies (one datagram-sized chunk each,
// no reliability): the cost floor. Prints layer / plain time ratios.
// Every row runs three times, all in random order, so that ours and the
// anchor's runs alternate; the ratios printed at the end are of the medians.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <vector>

#include "bench/ratio_reporter.h"
#include "external/raknet/Source/testing/layer_pair.h"

namespace {

using RakNet::testing::LayerPair;
using RakNet::testing::LinkConfig;

// Plain copies through a time-ordered link, chunked like the layer's
// datagrams; returns the bytes delivered.
std::size_t PlainCopy(const std::vector<unsigned char>& payload, int messages) {
  std::multimap<int, std::vector<char>> link;
  std::vector<std::vector<unsigned char>> delivered;
  std::size_t bytes = 0;
  int clock = 0;
  for (int m = 0; m < messages; ++m) {
    for (std::size_t at = 0; at < payload.size(); at += 1432) {
      const std::size_t n = std::min<std::size_t>(1432, payload.size() - at);
      link.emplace(clock + 5, std::vector<char>(payload.begin() + at, payload.begin() + at + n));
    }
    std::vector<unsigned char> whole;
    whole.reserve(payload.size());
    for (auto it = link.begin(); it != link.end(); it = link.erase(it)) {
      whole.insert(whole.end(), it->second.begin(), it->second.end());
    }
    bytes += whole.size();
    delivered.push_back(std::move(whole));
    ++clock;
  }
  benchmark::DoNotOptimize(delivered.data());
  return bytes;
}

constexpr int kSmallMessages = 5000;
constexpr int kSplitMessages = 4;

std::vector<unsigned char> Payload(std::size_t size) {
  std::vector<unsigned char> payload(size);
  for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<unsigned char>(i * 31);
  return payload;
}

void RunLayerPair(benchmark::State& state, std::size_t size, int messages) {
  const std::vector<unsigned char> payload = Payload(size);
  for (auto _ : state) {
    LayerPair pair(LinkConfig{0, 0, 1000, 0, 1});
    for (int m = 0; m < messages; ++m) pair.Send(0, payload, RakNet::ReliableOrdered, 0);
    const bool done = pair.RunUntil(
        [&] { return pair.received(1).size() == static_cast<std::size_t>(messages); }, 10000000);
    if (!done) state.SkipWithError("messages did not arrive");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * messages);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * messages *
                          static_cast<std::int64_t>(size));
}

void RunPlain(benchmark::State& state, std::size_t size, int messages) {
  const std::vector<unsigned char> payload = Payload(size);
  for (auto _ : state) benchmark::DoNotOptimize(PlainCopy(payload, messages));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * messages);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * messages *
                          static_cast<std::int64_t>(size));
}

void BM_LayerPair1KiB(benchmark::State& state) { RunLayerPair(state, 1024, kSmallMessages); }
void BM_PlainCopy1KiB(benchmark::State& state) { RunPlain(state, 1024, kSmallMessages); }
void BM_LayerPair1MB(benchmark::State& state) { RunLayerPair(state, 1 << 20, kSplitMessages); }
void BM_PlainCopy1MB(benchmark::State& state) { RunPlain(state, 1 << 20, kSplitMessages); }

BENCHMARK(BM_LayerPair1KiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainCopy1KiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LayerPair1MB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainCopy1MB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return quendalith::bench::RunWithRatios(
      argc, argv,
      {
          {"BM_LayerPair1KiB/real_time", "BM_PlainCopy1KiB/real_time",
           "layer pair / plain copy time ratio (5000 reliable ordered 1 KiB messages)"},
          {"BM_LayerPair1MB/real_time", "BM_PlainCopy1MB/real_time",
           "layer pair / plain copy time ratio (4 split 1 MB messages)"},
      },
      3);
}
