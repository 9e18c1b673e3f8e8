// GFNI kernels: multiplying bytes by a constant c is linear over GF(2), so
// it is one affine transform (vgf2p8affineqb) with c's 8x8 bit matrix from
// the tables: one instruction per 32 bytes instead of two table lookups and
// the nibble split. The field polynomial does not matter to the transform,
// so 0x14D works as well as GFNI's own. Compiled for AVX2 + GFNI function
// by function; gf256.cc selects these only when the processor has both.
// The XOR kernels are the AVX2 ones.
#include <immintrin.h>

#include <cstring>

#include "shunt/datagram/gf256_kernels.h"

#define QW_TARGET_GFNI __attribute__((target("avx2,gfni")))

namespace quendalith::shunt::datagram::gf256_kernels {
namespace {

QW_TARGET_GFNI inline __m256i Matrix(const GF256Ctx& ctx, std::uint8_t c) {
  return _mm256_set1_epi64x(static_cast<long long>(ctx.affine[c]));
}
QW_TARGET_GFNI inline __m256i Times(__m256i v, __m256i matrix) {
  return _mm256_gf2p8affine_epi64_epi8(v, matrix, 0);
}
QW_TARGET_GFNI inline __m256i Load(const std::uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
QW_TARGET_GFNI inline void Store(std::uint8_t* p, __m256i v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

QW_TARGET_GFNI void MulGfni(const GF256Ctx& ctx, std::uint8_t* z, const std::uint8_t* x,
                            std::uint8_t c, std::size_t n) {
  const __m256i matrix = Matrix(ctx, c);
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) Store(z + i, Times(Load(x + i), matrix));
  if (i < n) {
    alignas(32) std::uint8_t in[32] = {};
    alignas(32) std::uint8_t out[32] = {};
    std::memcpy(in, x + i, n - i);
    Store(out, Times(Load(in), matrix));
    std::memcpy(z + i, out, n - i);
  }
}

QW_TARGET_GFNI void MuladdGfni(const GF256Ctx& ctx, std::uint8_t* z, std::uint8_t c,
                               const std::uint8_t* x, std::size_t n) {
  const __m256i matrix = Matrix(ctx, c);
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    Store(z + i, _mm256_xor_si256(Load(z + i), Times(Load(x + i), matrix)));
  }
  if (i < n) {
    alignas(32) std::uint8_t in[32] = {};
    alignas(32) std::uint8_t out[32] = {};
    std::memcpy(in, x + i, n - i);
    std::memcpy(out, z + i, n - i);
    Store(out, _mm256_xor_si256(Load(out), Times(Load(in), matrix)));
    std::memcpy(z + i, out, n - i);
  }
}

// As the AVX2 row groups: each source vector loaded once per group of R
// rows, the R sums kept in registers, 64 bytes per step.
template <int R>
QW_TARGET_GFNI void DotRowsGfni(const GF256Ctx& ctx, std::uint8_t* const* dsts,
                                const std::uint8_t* const* srcs, int count,
                                const std::uint8_t* coefs, std::size_t begin, std::size_t end,
                                bool accumulate) {
  const auto stride = static_cast<std::size_t>(count);
  std::size_t off = begin;
  for (; off + 64 <= end; off += 64) {
    __m256i acc0[R];
    __m256i acc1[R];
    for (int r = 0; r < R; ++r) {
      acc0[r] = accumulate ? Load(dsts[r] + off) : _mm256_setzero_si256();
      acc1[r] = accumulate ? Load(dsts[r] + off + 32) : _mm256_setzero_si256();
    }
    for (int j = 0; j < count; ++j) {
      const __m256i v0 = Load(srcs[j] + off);
      const __m256i v1 = Load(srcs[j] + off + 32);
      for (int r = 0; r < R; ++r) {
        const __m256i matrix = Matrix(ctx, coefs[static_cast<std::size_t>(r) * stride + j]);
        acc0[r] = _mm256_xor_si256(acc0[r], Times(v0, matrix));
        acc1[r] = _mm256_xor_si256(acc1[r], Times(v1, matrix));
      }
    }
    for (int r = 0; r < R; ++r) {
      Store(dsts[r] + off, acc0[r]);
      Store(dsts[r] + off + 32, acc1[r]);
    }
  }
  if (off + 32 <= end) {
    __m256i acc[R];
    for (int r = 0; r < R; ++r) acc[r] = accumulate ? Load(dsts[r] + off) : _mm256_setzero_si256();
    for (int j = 0; j < count; ++j) {
      const __m256i v = Load(srcs[j] + off);
      for (int r = 0; r < R; ++r) {
        const __m256i matrix = Matrix(ctx, coefs[static_cast<std::size_t>(r) * stride + j]);
        acc[r] = _mm256_xor_si256(acc[r], Times(v, matrix));
      }
    }
    for (int r = 0; r < R; ++r) Store(dsts[r] + off, acc[r]);
  }
}

constexpr RowGroupFn kGfniGroups[4] = {DotRowsGfni<1>, DotRowsGfni<2>, DotRowsGfni<3>,
                                       DotRowsGfni<4>};

void DotGfni(const GF256Ctx& ctx, std::uint8_t* const* dsts, int rows,
             const std::uint8_t* const* srcs, int count, const std::uint8_t* coefs, std::size_t n,
             bool accumulate) {
  DotByGroups(ctx, dsts, rows, srcs, count, coefs, n, accumulate, kGfniGroups);
}

}  // namespace

const KernelSet kGfni = {kAvx2.add, kAvx2.add2, kAvx2.addset, MulGfni, MuladdGfni, DotGfni};

}  // namespace quendalith::shunt::datagram::gf256_kernels
