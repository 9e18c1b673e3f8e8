// The buffer kernels behind gf256.h, one set per instruction set. gf256.cc
// picks a set at initialisation; tests call both to compare their bytes.
// Counts are positive; the tables must have been built.
#ifndef QUENDALITH_SHUNT_DATAGRAM_GF256_KERNELS_H_
#define QUENDALITH_SHUNT_DATAGRAM_GF256_KERNELS_H_

#include <cstddef>
#include <cstdint>

#include "shunt/datagram/gf256.h"

namespace quendalith::shunt::datagram::gf256_kernels {

struct KernelSet {
  void (*add)(std::uint8_t* x, const std::uint8_t* y, std::size_t n);
  void (*add2)(std::uint8_t* z, const std::uint8_t* x, const std::uint8_t* y, std::size_t n);
  void (*addset)(std::uint8_t* z, const std::uint8_t* x, const std::uint8_t* y, std::size_t n);
  // c is neither 0 nor 1 (the callers handle those).
  void (*mul)(const GF256Ctx& ctx, std::uint8_t* z, const std::uint8_t* x, std::uint8_t c,
              std::size_t n);
  void (*muladd)(const GF256Ctx& ctx, std::uint8_t* z, std::uint8_t c, const std::uint8_t* x,
                 std::size_t n);
  void (*dot)(const GF256Ctx& ctx, std::uint8_t* const* dsts, int rows,
              const std::uint8_t* const* srcs, int count, const std::uint8_t* coefs,
              std::size_t n, bool accumulate);
};

// Portable: XOR in 8-, then 4-byte words, then bytes; products through the
// multiplication table row of c.
extern const KernelSet kScalar;
// AVX2 split-nibble products and 32-byte XOR; only on processors with AVX2.
extern const KernelSet kAvx2;
// The AVX2 set with each product one GFNI affine transform (multiplying by
// c is linear over GF(2): an 8x8 bit matrix per c); needs AVX2 and GFNI.
extern const KernelSet kGfni;

// Vector kernels of up to four rows over [begin, end), a multiple of 32
// bytes: the shared core of the vector dot products.
using RowGroupFn = void (*)(const GF256Ctx& ctx, std::uint8_t* const* dsts,
                            const std::uint8_t* const* srcs, int count, const std::uint8_t* coefs,
                            std::size_t begin, std::size_t end, bool accumulate);
// Runs groups[R - 1] over column ranges sized for L2 and the zero-padded
// tail, four rows at a time.
void DotByGroups(const GF256Ctx& ctx, std::uint8_t* const* dsts, int rows,
                 const std::uint8_t* const* srcs, int count, const std::uint8_t* coefs,
                 std::size_t n, bool accumulate, const RowGroupFn groups[4]);

}  // namespace quendalith::shunt::datagram::gf256_kernels

#endif  // QUENDALITH_SHUNT_DATAGRAM_GF256_KERNELS_H_
