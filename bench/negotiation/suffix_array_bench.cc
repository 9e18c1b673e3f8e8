// The library's suffix sorter beside libdivsufsort on the same texts, 1 KB
// and 64 KB to 16 MB: random bytes, a periodic text (period 7) and a Fibonacci word.
// Ours sorts two halves joined by its implicit separator; libdivsufsort
// sorts the same halves joined by a 0x00 byte (the texts hold no 0x00), so
// both sort n + 1 suffixes. main prints libdivsufsort's time over ours per
// case: the speed of ours as a fraction of libdivsufsort's (target >= 0.8).
// Every row runs three times, all in random order, so that a busy machine
// slows both alike; the ratios are of the medians.
#include <benchmark/benchmark.h>
#include <divsufsort.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "shunt/negotiation/induced_suffix_sort.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

enum Kind { kRandom = 0, kPeriodic = 1, kFibonacci = 2 };
const char* const kKindNames[] = {"random", "periodic", "fibonacci"};

const Bytes& Text(Kind kind, std::size_t size) {
  static std::map<std::pair<int, std::size_t>, Bytes> texts;
  auto key = std::make_pair(static_cast<int>(kind), size);
  if (auto it = texts.find(key); it != texts.end()) return it->second;
  Bytes text(size);
  if (kind == kRandom) {
    std::mt19937 random(static_cast<unsigned>(size));
    for (auto& b : text) b = static_cast<std::uint8_t>(1 + random() % 255);
  } else if (kind == kPeriodic) {
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<std::uint8_t>('a' + i % 7);
  } else {
    // Fibonacci word: S1 = "a", S2 = "ab", Sn = Sn-1 Sn-2, cut to size.
    std::string a = "a", b = "ab";
    while (b.size() < size) {
      std::string next = b + a;
      a = std::move(b);
      b = std::move(next);
    }
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<std::uint8_t>(b[i]);
  }
  return texts.emplace(key, std::move(text)).first->second;
}

void* Allocate(std::size_t size) { return std::malloc(size); }
void Deallocate(void* pointer, std::size_t) { std::free(pointer); }

void BM_Ours(benchmark::State& state) {
  const Bytes& text =
      Text(static_cast<Kind>(state.range(0)), static_cast<std::size_t>(state.range(1)));
  const std::size_t half = text.size() / 2;
  std::vector<std::int32_t> sa(text.size() + 1);
  for (auto _ : state) {
    if (quendalith::diff::divsufsort(text.data(), half, text.data() + half, text.size() - half,
                                     sa.data(), &Allocate, &Deallocate) != 0) {
      state.SkipWithError("sort failed");
      break;
    }
    benchmark::DoNotOptimize(sa.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
}

void BM_Libdivsufsort(benchmark::State& state) {
  const Bytes& text =
      Text(static_cast<Kind>(state.range(0)), static_cast<std::size_t>(state.range(1)));
  const std::size_t half = text.size() / 2;
  Bytes joined(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(half));
  joined.push_back(0);
  joined.insert(joined.end(), text.begin() + static_cast<std::ptrdiff_t>(half), text.end());
  std::vector<saidx_t> sa(joined.size());
  for (auto _ : state) {
    if (::divsufsort(joined.data(), sa.data(), static_cast<saidx_t>(joined.size())) != 0) {
      state.SkipWithError("sort failed");
      break;
    }
    benchmark::DoNotOptimize(sa.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
}

constexpr std::int64_t kSizes[] = {1 << 10, 1 << 16, 1 << 18, 1 << 20, 1 << 22, 1 << 24};

void RegisterCases() {
  for (int kind : {kRandom, kPeriodic, kFibonacci}) {
    for (std::int64_t size : kSizes) {
      benchmark::RegisterBenchmark("BM_Ours", BM_Ours)
          ->Args({kind, size})
          ->Unit(benchmark::kMicrosecond);
      benchmark::RegisterBenchmark("BM_Libdivsufsort", BM_Libdivsufsort)
          ->Args({kind, size})
          ->Unit(benchmark::kMicrosecond);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  RegisterCases();
  if (!quendalith::bench::InitializeInterleaved(argc, argv, 3)) return 1;
  quendalith::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nspeed of ours as a fraction of libdivsufsort's (libdivsufsort time / ours)\n");
  for (int kind : {kRandom, kPeriodic, kFibonacci}) {
    for (std::int64_t size : kSizes) {
      const std::string arg =
          std::string("/").append(std::to_string(kind)).append("/").append(std::to_string(size));
      const std::string what =
          std::string(kKindNames[kind]).append(" ").append(std::to_string(size)).append(" B");
      reporter.PrintRatio(("BM_Libdivsufsort" + arg).c_str(), ("BM_Ours" + arg).c_str(),
                          what.c_str());
    }
  }
  benchmark::Shutdown();
  return 0;
}
