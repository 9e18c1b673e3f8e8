// Hand-off costs of the concurrency primitives against the plain mutex +
// condition variable equivalents, side by side:
//  - a bounded queue moving items from producers to consumers;
//  - a semaphore pair passing a turn back and forth between two threads;
//  - how long a thread that fell asleep takes to run again once woken (the
//    machine's own cost, which every hand-off to a sleeping thread pays;
//    p50, p99 and p99.9 as counters).
// The bulk hand-off rows set two of ours side by side and have no anchor;
// the wake-up row has none either. Every row runs three times, all in random
// order; the ratios ours / mutex + condition variable of the medians, in
// wall time and in the CPU time of the whole process (both sides' threads),
// are printed at the end.
// Run by hand: ./concurrency_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <string>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "bench/ratio_reporter.h"
#include "foundations/blocking_relaxed_queue.h"
#include "foundations/producer_ring_queue.h"
#include "foundations/semaphore.h"

namespace {

using quendalith::concurrency::blocking_relaxed_queue;
using quendalith::concurrency::producer_ring_queue;
using quendalith::concurrency::semaphore;

// The reference: a bounded deque under one mutex with two conditions.
class MutexQueue {
 public:
  explicit MutexQueue(std::size_t capacity) : capacity_(capacity) {}
  bool push(std::uint64_t value) {
    std::unique_lock lock(mutex_);
    not_full_.wait(lock, [&] { return items_.size() < capacity_ || shut_down_; });
    if (shut_down_) return false;
    items_.push_back(value);
    not_empty_.notify_one();
    return true;
  }
  std::optional<std::uint64_t> pop() {
    std::unique_lock lock(mutex_);
    not_empty_.wait(lock, [&] { return !items_.empty() || shut_down_; });
    if (items_.empty()) return std::nullopt;
    const std::uint64_t value = items_.front();
    items_.pop_front();
    not_full_.notify_one();
    return value;
  }
  void shutdown() {
    {
      std::lock_guard lock(mutex_);
      shut_down_ = true;
    }
    not_full_.notify_all();
    not_empty_.notify_all();
  }

 private:
  const std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::deque<std::uint64_t> items_;
  bool shut_down_ = false;
};

constexpr std::uint64_t kItemsPerRun = 20000;

// `producers` threads push `per_producer` items each, then the queue is
// shut down so its consumers see the end.
template <typename Queue>
void Feed(Queue& queue, int producers, std::uint64_t per_producer) {
  std::vector<std::thread> feeders;
  for (int p = 0; p < producers; ++p) {
    feeders.emplace_back([&queue, per_producer] {
      for (std::uint64_t i = 0; i < per_producer; ++i) {
        if (!queue.push(std::uint64_t{i})) return;
      }
    });
  }
  for (auto& t : feeders) t.join();
  queue.shutdown();
}

// Args: producers, consumers, capacity.
template <typename Queue>
void HandOff(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  const int consumers = static_cast<int>(state.range(1));
  const auto capacity = static_cast<std::size_t>(state.range(2));
  for (auto _ : state) {
    Queue queue(capacity);
    std::vector<std::thread> threads;
    std::uint64_t per_producer = kItemsPerRun / producers;
    for (int c = 0; c < consumers; ++c) {
      threads.emplace_back([&] {
        std::uint64_t sum = 0;
        while (auto item = queue.pop()) sum += *item;
        benchmark::DoNotOptimize(sum);
      });
    }
    Feed(queue, producers, per_producer);
    for (auto& t : threads) t.join();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(kItemsPerRun / producers * producers));
}

void QueueArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"producers", "consumers", "capacity"});
  for (auto [p, c] : {std::pair{1, 1}, std::pair{2, 2}, std::pair{4, 1}}) {
    for (int capacity : {16, 1024}) b->Args({p, c, capacity});
  }
  b->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK_TEMPLATE(HandOff, blocking_relaxed_queue<std::uint64_t>)->Name("HandOff_Ours")->Apply(QueueArgs);
BENCHMARK_TEMPLATE(HandOff, MutexQueue)->Name("HandOff_MutexQueue")->Apply(QueueArgs);

// The send queue's shape: producers pushing one item at a time, one
// consumer taking what is there in bulk (up to 64). Args: producers,
// capacity.
template <typename Queue>
void BulkHandOff(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  const auto capacity = static_cast<std::size_t>(state.range(1));
  const std::uint64_t per_producer = kItemsPerRun / producers;
  for (auto _ : state) {
    Queue queue(capacity);
    std::thread consumer([&] {
      std::uint64_t items[64];
      std::uint64_t sum = 0;
      while (const std::size_t n = queue.pop_bulk(items, 64)) {
        for (std::size_t i = 0; i < n; ++i) sum += items[i];
      }
      benchmark::DoNotOptimize(sum);
    });
    Feed(queue, producers, per_producer);
    consumer.join();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(per_producer * producers));
}

void BulkArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"producers", "capacity"});
  for (int p : {1, 2}) {
    for (int capacity : {16, 4096}) b->Args({p, capacity});
  }
  b->UseRealTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK_TEMPLATE(BulkHandOff, blocking_relaxed_queue<std::uint64_t>)->Apply(BulkArgs);
BENCHMARK_TEMPLATE(BulkHandOff, producer_ring_queue<std::uint64_t>)->Apply(BulkArgs);

constexpr int kTurns = 20000;

// Two threads pass one turn back and forth through two semaphores.
void SemaphorePingPong(benchmark::State& state) {
  for (auto _ : state) {
    semaphore ping(1, 1), pong(1, 1);
    std::thread other([&] {
      for (int i = 0; i < kTurns; ++i) {
        ping.acquire(1);
        pong.release(1);
      }
    });
    for (int i = 0; i < kTurns; ++i) {
      ping.release(1);
      pong.acquire(1);
    }
    other.join();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kTurns);
}

// The same with a mutex, a condition variable and a turn counter.
void CondVarPingPong(benchmark::State& state) {
  for (auto _ : state) {
    std::mutex mutex;
    std::condition_variable changed;
    int turn = 0;  // even: main's turn, odd: the other thread's
    std::thread other([&] {
      for (int i = 0; i < kTurns; ++i) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return turn % 2 == 1; });
        ++turn;
        changed.notify_one();
      }
    });
    for (int i = 0; i < kTurns; ++i) {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return turn % 2 == 0; });
      ++turn;
      changed.notify_one();
    }
    other.join();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kTurns);
}

// A thread waits on a condition variable; once it has slept a while, the
// main thread notifies it and times until it runs: the wake-up latency of
// a thread whose core went idle.
void SleeperWakeUp(benchmark::State& state) {
  constexpr int kWakes = 2000;
  using Clock = std::chrono::steady_clock;
  std::vector<double> latencies;
  for (auto _ : state) {
    std::mutex mutex;
    std::condition_variable changed;
    bool go = false;
    std::atomic<bool> sleeping{false};
    std::atomic<int> woken{0};
    std::thread sleeper([&] {
      for (int i = 0; i < kWakes; ++i) {
        std::unique_lock lock(mutex);
        sleeping.store(true);
        changed.wait(lock, [&] { return go; });
        go = false;
        sleeping.store(false);
        woken.fetch_add(1);
      }
    });
    for (int i = 0; i < kWakes; ++i) {
      while (!sleeping.load()) std::this_thread::yield();
      std::this_thread::sleep_for(std::chrono::microseconds(300));
      const auto start = Clock::now();
      {
        std::lock_guard lock(mutex);
        go = true;
      }
      changed.notify_one();
      while (woken.load() != i + 1) {
      }
      latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    sleeper.join();
  }
  std::sort(latencies.begin(), latencies.end());
  const auto at = [&](double q) {
    return latencies[static_cast<std::size_t>(q * static_cast<double>(latencies.size() - 1))];
  };
  state.counters["p50_us"] = at(0.5);
  state.counters["p99_us"] = at(0.99);
  state.counters["p999_us"] = at(0.999);
  state.SetItemsProcessed(static_cast<std::int64_t>(latencies.size()));
}

BENCHMARK(SemaphorePingPong)->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(CondVarPingPong)->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(SleeperWakeUp)->UseRealTime()->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  quendalith::bench::WallAndCpuRatios ratios;
  for (auto [p, c] : {std::pair{1, 1}, std::pair{2, 2}, std::pair{4, 1}}) {
    for (int capacity : {16, 1024}) {
      const std::string args = "/producers:" + std::to_string(p) + "/consumers:" + std::to_string(c) +
                               "/capacity:" + std::to_string(capacity) + "/process_time/real_time";
      ratios.Add("HandOff_Ours" + args, "HandOff_MutexQueue" + args,
          "queue hand-off " + std::to_string(p) + "->" + std::to_string(c) + ", capacity " +
              std::to_string(capacity) + ", time ours / mutex queue");
    }
  }
  ratios.Add("SemaphorePingPong/process_time/real_time", "CondVarPingPong/process_time/real_time",
      "ping-pong, time semaphores / condition variable");
  return quendalith::bench::RunWithRatios(argc, argv, ratios.ratios(), 3);
}
