// AVX2 kernels: a product c * v is two 16-entry lookups (vpshufb) into the
// split tables of c, one indexed by the low nibbles of v, one by the high
// nibbles, XORed together. Compiled for AVX2 function by function, so the
// rest of the library keeps the baseline instruction set; gf256.cc only
// selects these when the processor reports AVX2. Tails shorter than a
// vector are multiplied in zero-padded copies.
#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "shunt/datagram/gf256_kernels.h"

// Provides the AVX2 kernel set and the blocking scheme for products of many rows and sources. The
// single-source kernels walk a buffer vector by vector. DotAvx2 instead goes through DotByGroups,
// which cuts the bytes into column ranges and the rows into groups of up to four, and calls the
// DotRows instance for each group size. DotByGroups takes those row functions as a parameter, so
// the blocking does not depend on how a product is computed. The kernels keep no state and only
// read the tables in GF256Ctx, which must be built first.
#define QW_TARGET_AVX2 __attribute__((target("avx2")))

namespace quendalith::shunt::datagram::gf256_kernels {
namespace {

// Each 16-byte table is held twice, once per 128-bit half, because vpshufb looks up within each
// half separately.
struct Tables {
  __m256i lo;
  __m256i hi;
};

QW_TARGET_AVX2 inline Tables LoadTables(const GF256Ctx& ctx, std::uint8_t c) {
  const auto* t = reinterpret_cast<const __m128i*>(ctx.nibble[c]);
  // This load needs 16-byte alignment. It holds because `nibble` is aligned to 32 and each of its
  // rows is 32 bytes long.
  return {_mm256_broadcastsi128_si256(_mm_load_si128(t)),
          _mm256_broadcastsi128_si256(_mm_load_si128(t + 1))};
}

QW_TARGET_AVX2 inline __m256i Load(const std::uint8_t* p) {
  // Unaligned on purpose, since callers pass buffers at any address.
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
QW_TARGET_AVX2 inline void Store(std::uint8_t* p, __m256i v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

// c * v given v's nibbles split already.
QW_TARGET_AVX2 inline __m256i Product(const Tables& t, __m256i lo, __m256i hi) {
  // Example with c = 2 and v = 0xA7: t.lo[7] = 0x0E, t.hi[10] = 2 * 0xA0 = 0x0D, and their XOR
  // 0x03 is 2 * 0xA7. The indexes must be 0 to 15, as vpshufb returns 0 for an index with its top
  // bit set.
  return _mm256_xor_si256(_mm256_shuffle_epi8(t.lo, lo), _mm256_shuffle_epi8(t.hi, hi));
}
QW_TARGET_AVX2 inline __m256i LowNibbles(__m256i v, __m256i mask) {
  return _mm256_and_si256(v, mask);
}
QW_TARGET_AVX2 inline __m256i HighNibbles(__m256i v, __m256i mask) {
  // AVX2 has no shift on single bytes. The 64-bit shift drags in bits of the neighbouring byte,
  // and the mask removes them.
  return _mm256_and_si256(_mm256_srli_epi64(v, 4), mask);
}

QW_TARGET_AVX2 void AddAvx2(std::uint8_t* x, const std::uint8_t* y, std::size_t n) {
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) Store(x + i, _mm256_xor_si256(Load(x + i), Load(y + i)));
  // A plain XOR needs no tables, so the tail goes byte by byte without padded copies.
  for (; i < n; ++i) x[i] ^= y[i];
}

QW_TARGET_AVX2 void Add2Avx2(std::uint8_t* z, const std::uint8_t* x, const std::uint8_t* y,
                             std::size_t n) {
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    Store(z + i, _mm256_xor_si256(Load(z + i), _mm256_xor_si256(Load(x + i), Load(y + i))));
  }
  for (; i < n; ++i) z[i] ^= x[i] ^ y[i];
}

QW_TARGET_AVX2 void AddsetAvx2(std::uint8_t* z, const std::uint8_t* x, const std::uint8_t* y,
                               std::size_t n) {
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) Store(z + i, _mm256_xor_si256(Load(x + i), Load(y + i)));
  for (; i < n; ++i) z[i] = x[i] ^ y[i];
}

QW_TARGET_AVX2 void MulAvx2(const GF256Ctx& ctx, std::uint8_t* z, const std::uint8_t* x,
                            std::uint8_t c, std::size_t n) {
  const Tables t = LoadTables(ctx, c);
  const __m256i mask = _mm256_set1_epi8(0x0F);
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i v = Load(x + i);
    Store(z + i, Product(t, LowNibbles(v, mask), HighNibbles(v, mask)));
  }
  // Only the n - i real bytes are copied in and out, so nothing beyond either buffer is read or
  // written.
  if (i < n) {
    alignas(32) std::uint8_t in[32] = {};
    alignas(32) std::uint8_t out[32] = {};
    std::memcpy(in, x + i, n - i);
    const __m256i v = Load(in);
    Store(out, Product(t, LowNibbles(v, mask), HighNibbles(v, mask)));
    std::memcpy(z + i, out, n - i);
  }
}

QW_TARGET_AVX2 void MuladdAvx2(const GF256Ctx& ctx, std::uint8_t* z, std::uint8_t c,
                               const std::uint8_t* x, std::size_t n) {
  const Tables t = LoadTables(ctx, c);
  const __m256i mask = _mm256_set1_epi8(0x0F);
  std::size_t i = 0;
  // Two vectors per round, after which at most one full vector is left. 100 bytes run as 64, then
  // 32, then a tail of 4.
  for (; i + 64 <= n; i += 64) {
    const __m256i v0 = Load(x + i);
    const __m256i v1 = Load(x + i + 32);
    Store(z + i, _mm256_xor_si256(Load(z + i), Product(t, LowNibbles(v0, mask), HighNibbles(v0, mask))));
    Store(z + i + 32,
          _mm256_xor_si256(Load(z + i + 32), Product(t, LowNibbles(v1, mask), HighNibbles(v1, mask))));
  }
  for (; i + 32 <= n; i += 32) {
    const __m256i v = Load(x + i);
    Store(z + i, _mm256_xor_si256(Load(z + i), Product(t, LowNibbles(v, mask), HighNibbles(v, mask))));
  }
  if (i < n) {
    alignas(32) std::uint8_t in[32] = {};
    alignas(32) std::uint8_t out[32] = {};
    std::memcpy(in, x + i, n - i);
    // The old output is copied in as well, because the product is XORed onto it and not stored
    // over it.
    std::memcpy(out, z + i, n - i);
    const __m256i v = Load(in);
    Store(out, _mm256_xor_si256(Load(out), Product(t, LowNibbles(v, mask), HighNibbles(v, mask))));
    std::memcpy(z + i, out, n - i);
  }
}

// R rows (1..4) over [begin, end), a multiple of 32 bytes long: every source
// vector is loaded once and multiplied into all R accumulators, which stay
// in registers until the vector's sum is complete.
template <int R>
QW_TARGET_AVX2 void DotRows(const GF256Ctx& ctx, std::uint8_t* const* dsts,
                            const std::uint8_t* const* srcs, int count, const std::uint8_t* coefs,
                            std::size_t begin, std::size_t end, bool accumulate) {
  const __m256i mask = _mm256_set1_epi8(0x0F);
  const auto stride = static_cast<std::size_t>(count);
  std::size_t off = begin;
  for (; off + 64 <= end; off += 64) {
    __m256i acc0[R];
    __m256i acc1[R];
    for (int r = 0; r < R; ++r) {
      // Without `accumulate` the old output is not read at all, so it may be uninitialised.
      acc0[r] = accumulate ? Load(dsts[r] + off) : _mm256_setzero_si256();
      acc1[r] = accumulate ? Load(dsts[r] + off + 32) : _mm256_setzero_si256();
    }
    for (int j = 0; j < count; ++j) {
      const __m256i v0 = Load(srcs[j] + off);
      const __m256i v1 = Load(srcs[j] + off + 32);
      // The nibbles are split once per source vector and shared by all R rows.
      const __m256i l0 = LowNibbles(v0, mask);
      const __m256i h0 = HighNibbles(v0, mask);
      const __m256i l1 = LowNibbles(v1, mask);
      const __m256i h1 = HighNibbles(v1, mask);
      for (int r = 0; r < R; ++r) {
        // Coefficients are stored row by row, `count` to a row. 0 and 1 need no special case here:
        // their tables yield 0 and v itself.
        const Tables t = LoadTables(ctx, coefs[static_cast<std::size_t>(r) * stride + j]);
        acc0[r] = _mm256_xor_si256(acc0[r], Product(t, l0, h0));
        acc1[r] = _mm256_xor_si256(acc1[r], Product(t, l1, h1));
      }
    }
    for (int r = 0; r < R; ++r) {
      Store(dsts[r] + off, acc0[r]);
      Store(dsts[r] + off + 32, acc1[r]);
    }
  }
  // The range is a multiple of 32, so after the 64-byte rounds either one vector or none remains.
  if (off + 32 <= end) {
    __m256i acc[R];
    for (int r = 0; r < R; ++r) acc[r] = accumulate ? Load(dsts[r] + off) : _mm256_setzero_si256();
    for (int j = 0; j < count; ++j) {
      const __m256i v = Load(srcs[j] + off);
      const __m256i l = LowNibbles(v, mask);
      const __m256i h = HighNibbles(v, mask);
      for (int r = 0; r < R; ++r) {
        const Tables t = LoadTables(ctx, coefs[static_cast<std::size_t>(r) * stride + j]);
        acc[r] = _mm256_xor_si256(acc[r], Product(t, l, h));
      }
    }
    for (int r = 0; r < R; ++r) Store(dsts[r] + off, acc[r]);
  }
}

// The instance for R rows sits at index R - 1.
constexpr RowGroupFn kAvx2Groups[4] = {DotRows<1>, DotRows<2>, DotRows<3>, DotRows<4>};

void DotAvx2(const GF256Ctx& ctx, std::uint8_t* const* dsts, int rows,
             const std::uint8_t* const* srcs, int count, const std::uint8_t* coefs, std::size_t n,
             bool accumulate) {
  DotByGroups(ctx, dsts, rows, srcs, count, coefs, n, accumulate, kAvx2Groups);
}

}  // namespace

// Sources of one column range stay in L2 while every group of four rows
// passes over them: about 128 KiB of source bytes per range.
constexpr std::size_t kColumnBudget = 128 * 1024;
// A lower bound in bytes per source. The budget gives exactly this with 256 sources: 128 * 1024 /
// 256 = 512.
constexpr std::size_t kMinColumns = 512;

void DotByGroups(const GF256Ctx& ctx, std::uint8_t* const* dsts, int rows,
                 const std::uint8_t* const* srcs, int count, const std::uint8_t* coefs,
                 std::size_t n, bool accumulate, const RowGroupFn groups[4]) {
  // Rounds down to whole vectors. For n = 1400 this is 1376, leaving a tail of 24.
  const std::size_t vector_end = n & ~std::size_t{31};
  std::size_t columns = std::max(kMinColumns, kColumnBudget / static_cast<std::size_t>(count));
  // A multiple of 64 keeps the single-vector step of DotRows to the last range. With 10 sources,
  // 13107 becomes 13056. The lower bound above keeps this from rounding to 0, which would stop the
  // loop from advancing.
  columns &= ~std::size_t{63};
  const auto stride = static_cast<std::size_t>(count);
  for (std::size_t begin = 0; begin < vector_end; begin += columns) {
    const std::size_t end = std::min(vector_end, begin + columns);
    for (int r = 0; r < rows; r += 4) {
      // Ten rows run as groups of 4, 4 and 2. `accumulate` is passed on unchanged, because each
      // call sums all sources for its own bytes and no output byte is visited twice.
      groups[std::min(4, rows - r) - 1](ctx, dsts + r, srcs, count,
                                        coefs + static_cast<std::size_t>(r) * stride, begin, end,
                                        accumulate);
    }
  }
  const std::size_t tail = n - vector_end;
  if (tail == 0) return;
  // The last partial vector through zero-padded copies: a byte-wise tail
  // would cost rows x count table lookups per byte.
  alignas(32) std::uint8_t source_tails[256][32];
  // The copies have room for 256 sources, so `count` must not exceed that when there is a tail.
  // The four row buffers are reused by each group.
  alignas(32) std::uint8_t row_tails[4][32];
  const std::uint8_t* tail_srcs[256];
  for (int j = 0; j < count; ++j) {
    std::memcpy(source_tails[j], srcs[j] + vector_end, tail);
    std::memset(source_tails[j] + tail, 0, 32 - tail);
    tail_srcs[j] = source_tails[j];
  }
  std::uint8_t* tail_dsts[4] = {row_tails[0], row_tails[1], row_tails[2], row_tails[3]};
  for (int r = 0; r < rows; r += 4) {
    const int group = std::min(4, rows - r);
    for (int q = 0; q < group; ++q) {
      // Without `accumulate` the row copies stay unset, which is fine because DotRows then starts
      // from zero. With it, the bytes after the tail are computed but never copied back.
      if (accumulate) std::memcpy(row_tails[q], dsts[r + q] + vector_end, tail);
    }
    groups[group - 1](ctx, tail_dsts, tail_srcs, count,
                      coefs + static_cast<std::size_t>(r) * stride, 0, 32, accumulate);
    for (int q = 0; q < group; ++q) std::memcpy(dsts[r + q] + vector_end, row_tails[q], tail);
  }
}

const KernelSet kAvx2 = {AddAvx2, Add2Avx2, AddsetAvx2, MulAvx2, MuladdAvx2, DotAvx2};

}  // namespace quendalith::shunt::datagram::gf256_kernels
