// The suffix sort alone on the inputs the component diff gives it, beside
// libdivsufsort on the same joined text, 64 KB to 4 MB per input.
// Three kinds of pair (old, new):
//   edits:    old random bytes, new = old with about one edit per 1000
//             bytes, a 16-byte insertion and a 16-byte deletion (the
//             component diff bench's "edits" shape): two near-identical
//             halves, so long repeats;
//   random:   two unrelated random values;
//   lowentropy: two unrelated values over four symbols, runs of a symbol
//             and a short period mixed in.
// Bytes stay below 0xff, so that libdivsufsort can sort the very symbol
// text ours sorts: old + 0x00 + new, each byte raised by one (ours joins
// them by its implicit separator). Both give the same array. Rows run three times in random order, ours and
// libdivsufsort interleaved; main prints per size the medians in ns per
// byte of old + new and the time ratio ours / libdivsufsort.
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

enum Kind { kEdits = 0, kRandom = 1, kLowEntropy = 2 };
const char* const kKindNames[] = {"edits", "random", "lowentropy"};

struct Pair {
  Bytes old_value;
  Bytes new_value;
  Bytes joined;  // libdivsufsort's text: symbols byte + 1, 0 at the separator
};

Bytes RandomBytes(std::mt19937& random, std::size_t size, int alphabet) {
  Bytes v(size);
  for (auto& b : v) b = static_cast<std::uint8_t>(random() % alphabet);
  return v;
}

const Pair& MakePair(Kind kind, std::size_t size) {
  static std::map<std::pair<int, std::size_t>, Pair> pairs;
  const auto key = std::make_pair(static_cast<int>(kind), size);
  if (auto it = pairs.find(key); it != pairs.end()) return it->second;
  std::mt19937 random(static_cast<unsigned>(size));
  Pair pair;
  if (kind == kEdits) {
    pair.old_value = RandomBytes(random, size, 255);
    Bytes v = pair.old_value;
    for (std::size_t i = 0; i < size / 1000 + 1; ++i) {
      std::uint8_t& b = v[random() % v.size()];
      b = static_cast<std::uint8_t>((b + 1 + random() % 254) % 255);
    }
    const std::size_t insert_at = random() % v.size();
    const Bytes inserted = RandomBytes(random, 16, 255);
    v.insert(v.begin() + static_cast<std::ptrdiff_t>(insert_at), inserted.begin(), inserted.end());
    const std::size_t erase_at = random() % (v.size() - 16);
    v.erase(v.begin() + static_cast<std::ptrdiff_t>(erase_at),
            v.begin() + static_cast<std::ptrdiff_t>(erase_at + 16));
    pair.new_value = std::move(v);
  } else if (kind == kRandom) {
    pair.old_value = RandomBytes(random, size, 255);
    pair.new_value = RandomBytes(random, size, 255);
  } else {
    for (Bytes* v : {&pair.old_value, &pair.new_value}) {
      while (v->size() < size) {
        const std::size_t length = 1 + random() % 64;
        const unsigned shape = random() % 4;
        const std::uint8_t c = static_cast<std::uint8_t>('a' + random() % 4);
        for (std::size_t i = 0; i < length && v->size() < size; ++i) {
          if (shape == 0) {
            v->push_back(c);  // a run
          } else if (shape == 1) {
            v->push_back(static_cast<std::uint8_t>('a' + i % 3));  // a short period
          } else {
            v->push_back(static_cast<std::uint8_t>('a' + random() % 4));
          }
        }
      }
    }
  }
  for (std::uint8_t c : pair.old_value) pair.joined.push_back(static_cast<std::uint8_t>(c + 1));
  pair.joined.push_back(0);
  for (std::uint8_t c : pair.new_value) pair.joined.push_back(static_cast<std::uint8_t>(c + 1));
  return pairs.emplace(key, std::move(pair)).first->second;
}

void* Allocate(std::size_t size) { return std::malloc(size); }
void Deallocate(void* pointer, std::size_t) { std::free(pointer); }

const Pair& PairOf(const benchmark::State& state) {
  return MakePair(static_cast<Kind>(state.range(0)), static_cast<std::size_t>(state.range(1)));
}

void BM_Ours(benchmark::State& state) {
  const Pair& pair = PairOf(state);
  std::vector<std::int32_t> sa(pair.joined.size());
  for (auto _ : state) {
    if (quendalith::diff::divsufsort(pair.old_value.data(), pair.old_value.size(),
                                     pair.new_value.data(), pair.new_value.size(), sa.data(),
                                     &Allocate, &Deallocate) != 0) {
      state.SkipWithError("sort failed");
      break;
    }
    benchmark::DoNotOptimize(sa.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(pair.joined.size()));
}

void BM_Libdivsufsort(benchmark::State& state) {
  const Pair& pair = PairOf(state);
  std::vector<saidx_t> sa(pair.joined.size());
  for (auto _ : state) {
    if (::divsufsort(pair.joined.data(), sa.data(), static_cast<saidx_t>(pair.joined.size())) != 0) {
      state.SkipWithError("sort failed");
      break;
    }
    benchmark::DoNotOptimize(sa.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(pair.joined.size()));
}

constexpr std::int64_t kSizes[] = {64 << 10, 256 << 10, 1 << 20, 4 << 20};

void RegisterCases() {
  for (int kind : {kEdits, kRandom, kLowEntropy}) {
    for (std::int64_t size : kSizes) {
      for (auto [name, function] : {std::make_pair("BM_Ours", &BM_Ours),
                                    std::make_pair("BM_Libdivsufsort", &BM_Libdivsufsort)}) {
        benchmark::RegisterBenchmark(name, function)
            ->Args({kind, size})
            ->Unit(benchmark::kMicrosecond);
      }
    }
  }
}


}  // namespace

int main(int argc, char** argv) {
  RegisterCases();
  if (!quendalith::bench::InitializeInterleaved(argc, argv, 3)) return 1;
  quendalith::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nns per byte of old + new (medians); time ratio ours / libdivsufsort\n");
  for (int kind : {kEdits, kRandom, kLowEntropy}) {
    for (std::int64_t size : kSizes) {
      const std::string arg =
          std::string("/").append(std::to_string(kind)).append("/").append(std::to_string(size));
      const double ours = reporter.Seconds("BM_Ours" + arg);
      const double theirs = reporter.Seconds("BM_Libdivsufsort" + arg);
      if (ours == 0 || theirs == 0) continue;
      const auto bytes =
          static_cast<double>(MakePair(static_cast<Kind>(kind), static_cast<std::size_t>(size)).joined.size());
      std::printf("%-10s %5lld KB: ours %6.1f ns/B, libdivsufsort %6.1f ns/B, ratio %.2f\n",
                  kKindNames[kind], static_cast<long long>(size >> 10), ours * 1e9 / bytes,
                  theirs * 1e9 / bytes, ours / theirs);
    }
  }
  benchmark::Shutdown();
  return 0;
}
