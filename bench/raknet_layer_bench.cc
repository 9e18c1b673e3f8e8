// Two reliability layers wired together in memory (no loss, 1 ms steps of
// a test clock): messages per second of CPU time for 1 KiB reliable
// ordered messages and for 1 MB split messages. The anchor moves the same
// payloads through the same kind of in-memory link as plain copies, one
// message per datagram with no reliability: the cost floor. Counters:
// messages/s of each, and "x_floor" = layer time / plain-copy time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <vector>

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

double PlainSeconds(const std::vector<unsigned char>& payload, int messages) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) benchmark::DoNotOptimize(PlainCopy(payload, messages));
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / 5;
}

void RunLayerPair(benchmark::State& state, std::size_t size, int messages) {
  std::vector<unsigned char> payload(size);
  for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<unsigned char>(i * 31);
  double layer_seconds = 0;
  std::int64_t delivered = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    LayerPair pair(LinkConfig{0, 0, 1000, 0, 1});
    for (int m = 0; m < messages; ++m) pair.Send(0, payload, RakNet::ReliableOrdered, 0);
    const bool done = pair.RunUntil(
        [&] { return pair.received(1).size() == static_cast<std::size_t>(messages); }, 10000000);
    if (!done) state.SkipWithError("messages did not arrive");
    delivered += messages;
    layer_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  const double plain = PlainSeconds(payload, messages) * static_cast<double>(state.iterations());
  state.counters["msgs_per_s"] = benchmark::Counter(static_cast<double>(delivered) / layer_seconds);
  state.counters["plain_msgs_per_s"] = benchmark::Counter(static_cast<double>(delivered) / plain);
  state.counters["x_floor"] = benchmark::Counter(layer_seconds / plain);
  state.SetBytesProcessed(static_cast<std::int64_t>(size) * delivered);
}

void BM_ReliableOrdered1KiB(benchmark::State& state) { RunLayerPair(state, 1024, 5000); }
void BM_Split1MB(benchmark::State& state) { RunLayerPair(state, 1 << 20, 4); }

BENCHMARK(BM_ReliableOrdered1KiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Split1MB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
