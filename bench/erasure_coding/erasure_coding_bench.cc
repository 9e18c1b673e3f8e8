// Encode and decode throughput of the block codec beside ISA-L
// (gf_gen_cauchy1_matrix + ec_encode_data, its SIMD dispatch) and cm256cc,
// for codes (3,1), (10,3), (32,8), (200,56) over 1200-byte and 64 KiB
// blocks. Throughput counts the original bytes of a block group. Decoding
// loses the first min(k, m) originals and rebuilds them from as many
// recovery blocks. Ours and cm256cc do their per-loss set-up on every call
// (they keep no state between calls); ISA-L's user keeps the decode tables
// of each erasure pattern, as a real user does, so its rows time the lookup
// and ec_encode_data only. Every row is repeated and the rows run in random
// order, so ours and the anchors' runs alternate; medians are compared.
//
// After the runs one line per shape prints our throughput over each
// anchor's (the targets: >= 0.5 against ISA-L, >= 1 against cm256cc).
#include <benchmark/benchmark.h>
#include <cm256cc/cm256.h>
#include <isa-l/erasure_code.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "bench/ratio_reporter.h"
#include "shunt/datagram/cm256.h"
#include "shunt/datagram/gf256.h"

namespace qd = quendalith::shunt::datagram;

namespace {

struct Shape {
  int k, m;
};
constexpr Shape kShapes[] = {{3, 1}, {10, 3}, {32, 8}, {200, 56}};
constexpr int kSizes[] = {1200, 65536};

// k originals and m recovery buffers of `bytes` each, random data.
struct Group {
  int k, m, bytes;
  std::vector<std::vector<std::uint8_t>> originals, recovery;
  Group(int k_, int m_, int bytes_) : k(k_), m(m_), bytes(bytes_) {
    std::mt19937 rng(static_cast<unsigned>(k * 1000 + m));
    originals.assign(k, std::vector<std::uint8_t>(bytes));
    recovery.assign(m, std::vector<std::uint8_t>(bytes));
    for (auto& o : originals) {
      for (auto& b : o) b = static_cast<std::uint8_t>(rng());
    }
  }
  int lost() const { return std::min(k, m); }
  void Count(benchmark::State& state) const {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * k * bytes);
  }
};

void BM_EncodeOurs(benchmark::State& state) {
  Group g(state.range(0), state.range(1), state.range(2));
  std::vector<qd::cm256_block_t> blocks;
  for (int j = 0; j < g.k; ++j) blocks.push_back({g.originals[j].data(), static_cast<std::uint8_t>(j)});
  std::vector<void*> out;
  for (auto& r : g.recovery) out.push_back(r.data());
  for (auto _ : state) {
    qd::cm256_encode({g.k, g.m, g.bytes}, blocks.data(), out.data());
    benchmark::ClobberMemory();
  }
  g.Count(state);
}

void BM_EncodeIsal(benchmark::State& state) {
  Group g(state.range(0), state.range(1), state.range(2));
  std::vector<unsigned char> matrix((g.k + g.m) * g.k), tables(32 * g.k * g.m);
  gf_gen_cauchy1_matrix(matrix.data(), g.k + g.m, g.k);
  ec_init_tables(g.k, g.m, matrix.data() + g.k * g.k, tables.data());
  std::vector<unsigned char*> data, coding;
  for (auto& o : g.originals) data.push_back(o.data());
  for (auto& r : g.recovery) coding.push_back(r.data());
  for (auto _ : state) {
    ec_encode_data(g.bytes, g.k, g.m, tables.data(), data.data(), coding.data());
    benchmark::ClobberMemory();
  }
  g.Count(state);
}

void BM_EncodeCm256cc(benchmark::State& state) {
  Group g(state.range(0), state.range(1), state.range(2));
  CM256 codec;
  std::vector<CM256::cm256_block> blocks;
  for (int j = 0; j < g.k; ++j) blocks.push_back({g.originals[j].data(), static_cast<unsigned char>(j)});
  std::vector<std::uint8_t> out(static_cast<std::size_t>(g.m) * g.bytes);
  for (auto _ : state) {
    codec.cm256_encode({g.k, g.m, g.bytes}, blocks.data(), out.data());
    benchmark::ClobberMemory();
  }
  g.Count(state);
}

// The blocks a receiver holds: originals lost() .. k-1, then recovery rows
// 0 .. lost()-1 standing in for the lost ones.
template <typename Block>
std::vector<Block> Received(Group& g) {
  std::vector<Block> blocks;
  for (int j = g.lost(); j < g.k; ++j) blocks.push_back({g.originals[j].data(), static_cast<std::uint8_t>(j)});
  for (int r = 0; r < g.lost(); ++r) blocks.push_back({g.recovery[r].data(), static_cast<std::uint8_t>(g.k + r)});
  return blocks;
}

void BM_DecodeOurs(benchmark::State& state) {
  Group g(state.range(0), state.range(1), state.range(2));
  const auto fresh = Received<qd::cm256_block_t>(g);
  auto blocks = fresh;
  for (auto _ : state) {
    // The work does not depend on the bytes: only the indices need resetting.
    blocks = fresh;
    qd::cm256_decode({g.k, g.m, g.bytes}, blocks.data());
    benchmark::ClobberMemory();
  }
  g.Count(state);
}

void BM_DecodeCm256cc(benchmark::State& state) {
  Group g(state.range(0), state.range(1), state.range(2));
  CM256 codec;
  const auto fresh = Received<CM256::cm256_block>(g);
  auto blocks = fresh;
  for (auto _ : state) {
    blocks = fresh;
    codec.cm256_decode({g.k, g.m, g.bytes}, blocks.data());
    benchmark::ClobberMemory();
  }
  g.Count(state);
}

void BM_DecodeIsal(benchmark::State& state) {
  Group g(state.range(0), state.range(1), state.range(2));
  const int k = g.k, lost = g.lost();
  std::vector<unsigned char> matrix((k + g.m) * k);
  gf_gen_cauchy1_matrix(matrix.data(), k + g.m, k);
  // Rows of the blocks held: originals lost..k-1, then parity rows 0..lost-1.
  std::vector<int> rows;
  for (int j = lost; j < k; ++j) rows.push_back(j);
  for (int r = 0; r < lost; ++r) rows.push_back(k + r);
  std::vector<unsigned char*> sources;
  for (int j = lost; j < k; ++j) sources.push_back(g.originals[j].data());
  for (int r = 0; r < lost; ++r) sources.push_back(g.recovery[r].data());
  std::vector<std::vector<std::uint8_t>> rebuilt(lost, std::vector<std::uint8_t>(g.bytes));
  std::vector<unsigned char*> outputs;
  for (auto& r : rebuilt) outputs.push_back(r.data());
  // Decode tables per erasure pattern (the rows held), built on first use.
  std::map<std::vector<int>, std::vector<unsigned char>> cache;
  auto tables_for = [&](const std::vector<int>& held_rows) -> std::vector<unsigned char>& {
    auto [it, fresh] = cache.try_emplace(held_rows);
    if (fresh) {
      std::vector<unsigned char> held(k * k), inverse(k * k), decode(lost * k);
      for (int i = 0; i < k; ++i) std::copy_n(&matrix[held_rows[i] * k], k, &held[i * k]);
      gf_invert_matrix(held.data(), inverse.data(), k);
      for (int i = 0; i < lost; ++i) std::copy_n(&inverse[i * k], k, &decode[i * k]);
      it->second.resize(32 * k * lost);
      ec_init_tables(k, lost, decode.data(), it->second.data());
    }
    return it->second;
  };
  for (auto _ : state) {
    std::vector<unsigned char>& tables = tables_for(rows);
    ec_encode_data(g.bytes, k, lost, tables.data(), sources.data(), outputs.data());
    benchmark::ClobberMemory();
  }
  g.Count(state);
}

void Shapes(benchmark::internal::Benchmark* b) {
  for (const Shape& s : kShapes) {
    for (int size : kSizes) b->Args({s.k, s.m, size});
  }
}

BENCHMARK(BM_EncodeOurs)->Apply(Shapes);
BENCHMARK(BM_EncodeIsal)->Apply(Shapes);
BENCHMARK(BM_EncodeCm256cc)->Apply(Shapes);
BENCHMARK(BM_DecodeOurs)->Apply(Shapes);
BENCHMARK(BM_DecodeIsal)->Apply(Shapes);
BENCHMARK(BM_DecodeCm256cc)->Apply(Shapes);

}  // namespace

int main(int argc, char** argv) {
  qd::cm256_init_(2);
  // QW_GF256_KERNELS=scalar|avx2 measures a slower kernel set than the
  // processor's best.
  if (const char* kernels = std::getenv("QW_GF256_KERNELS")) {
    if (std::strcmp(kernels, "scalar") == 0) qd::gf256_select_isa(qd::Gf256Isa::kScalar);
    if (std::strcmp(kernels, "avx2") == 0) qd::gf256_select_isa(qd::Gf256Isa::kAvx2);
  }
  if (!quendalith::bench::InitializeInterleaved(argc, argv, 3)) return 1;
  const char* names[] = {"scalar", "AVX2", "AVX2+GFNI"};
  std::printf("kernels: %s\n", names[static_cast<int>(qd::gf256_isa())]);
  quendalith::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Throughput ratio = their time / our time for the same work.
  for (const char* op : {"Encode", "Decode"}) {
    for (const Shape& s : kShapes) {
      for (int size : kSizes) {
        for (const char* anchor : {"Isal", "Cm256cc"}) {
          char ours[64], theirs[64], what[128];
          std::snprintf(ours, sizeof(ours), "BM_%sOurs/%d/%d/%d", op, s.k, s.m, size);
          std::snprintf(theirs, sizeof(theirs), "BM_%s%s/%d/%d/%d", op, anchor, s.k, s.m, size);
          std::snprintf(what, sizeof(what), "%s throughput ours / %s (%d,%d) x %d B", op, anchor,
                        s.k, s.m, size);
          reporter.PrintRatio(theirs, ours, what);
        }
      }
    }
  }
  benchmark::Shutdown();
  return 0;
}
