// Flow control's share of a received batch: a 64 KiB payload of 249
// messages of 263 bytes queued in place (what a TCP shard does per
// received batch) and taken as views in runs of 64 (what the receiving
// thread does). BM_InputAndTake runs both on one thread; the threaded row
// takes on a second thread under a lock, as the worker does, so the queue's
// entries pass between cores. The anchor is listing the same messages'
// places in a vector, the least any queue can do. The rows run three times
// each in random order; the ratios of the medians are printed at the end.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/ratio_reporter.h"
#include "foundations/internal_metrics.h"
#include "shunt/protocols/flow_control.h"

namespace {

using namespace quendalith;
using namespace quendalith::shunt::protocol;

constexpr std::size_t kMessages = 249;
constexpr std::size_t kBody = 262;  // and a 1-byte header

// A received payload and its messages' places in it; Take hands the
// payload over (as the shard does) and makes the next one.
struct Batch {
  FlowControl::Buffer bytes;
  std::vector<std::span<const std::uint8_t>> messages;
  Batch() { Make(); }
  void Make() {
    bytes = FlowControl::Buffer();
    bytes.resize(kMessages * (kBody + 1));
    std::fill(bytes.begin(), bytes.end(), std::uint8_t{0x5a});
    messages.clear();
    for (std::size_t i = 0; i < kMessages; ++i) {
      bytes[i * (kBody + 1)] = 0x40;
      messages.emplace_back(bytes.data() + i * (kBody + 1), kBody + 1);
    }
  }
};

void BM_InputAndTake(benchmark::State& state) {
  InternalMetrics metrics;
  FlowControl fc({1 << 22, 1 << 22}, metrics);
  Batch batch;
  qsl::vector<std::span<const std::uint8_t>> out;
  std::size_t sum = 0;
  for (auto _ : state) {
    state.PauseTiming();
    batch.Make();
    state.ResumeTiming();
    (void)fc.InputMessagesInChunk(batch.messages, std::move(batch.bytes), false);
    while (true) {
      out.clear();
      if (fc.ReceiveViews(out, 64, [](auto, auto) {}) == 0) break;
      sum += out.size();
    }
    fc.ReleaseViews();
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_InputAndTake);

// The input side timed while another thread takes what it queued.
void BM_InputWhileTaken(benchmark::State& state) {
  InternalMetrics metrics;
  FlowControl fc({1 << 30, 1 << 30}, metrics);
  std::mutex mutex;
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> taken{0};
  std::atomic<std::size_t> queued{0};
  // Takes the lock only when something was queued, so that the timed input
  // meets the other thread's lines rather than its hold of the lock.
  std::thread taker([&] {
    qsl::vector<std::span<const std::uint8_t>> out;
    while (!stop.load(std::memory_order_relaxed)) {
      if (queued.load(std::memory_order_acquire) == taken.load(std::memory_order_relaxed)) continue;
      std::lock_guard lock(mutex);
      out.clear();
      taken.fetch_add(fc.ReceiveViews(out, 64, [](auto, auto) {}), std::memory_order_release);
      fc.ReleaseViews();
    }
  });
  Batch batch;
  for (auto _ : state) {
    state.PauseTiming();
    batch.Make();
    state.ResumeTiming();
    {
      std::lock_guard lock(mutex);
      (void)fc.InputMessagesInChunk(batch.messages, std::move(batch.bytes), false);
    }
    queued.fetch_add(kMessages, std::memory_order_release);
    // Waits for the queue to drain, so every batch meets entries the
    // other thread read last.
    state.PauseTiming();
    while (taken.load(std::memory_order_acquire) < queued.load(std::memory_order_relaxed)) {
    }
    state.ResumeTiming();
  }
  stop.store(true);
  taker.join();
  state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_InputWhileTaken)->UseRealTime();

void BM_ListPlaces(benchmark::State& state) {
  Batch batch;
  std::vector<std::span<const std::uint8_t>> out;
  out.reserve(kMessages);
  for (auto _ : state) {
    out.clear();
    for (const auto& m : batch.messages) out.push_back(m.subspan(1));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_ListPlaces);

}  // namespace

int main(int argc, char** argv) {
  return quendalith::bench::RunWithRatios(
      argc, argv,
      {{"BM_InputAndTake", "BM_ListPlaces", "input and take / list places, time ratio (one batch)"},
       {"BM_InputWhileTaken/real_time", "BM_ListPlaces",
        "input while another thread takes / list places, time ratio (one batch)"}},
      3);
}
