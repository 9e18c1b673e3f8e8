// GF(256) arithmetic for the Cauchy Reed-Solomon block codec (cm256.h).
//
// Bytes are polynomials over GF(2) modulo x^8 + x^6 + x^3 + x^2 + 1 (0x14D);
// addition is XOR, the generator is 2 (so 2 * 128 = 0x4D). Every product and
// quotient is a table lookup in one process-wide GF256Ctx that gf256_init_
// builds and self-tests once. Until it has returned 0 nothing here may be
// used.
//
// The buffer routines take a signed 32-bit byte count (<= 0 does nothing).
// Multiplications by a constant run 32 bytes at a time when the processor
// allows, chosen at run time: one GFNI affine transform per vector (AVX2 +
// GFNI), or split-nibble tables (c * low nibble XOR c * high nibble, AVX2);
// otherwise one byte at a time through the multiplication table. Every path
// produces the same bytes.
//
// Thread rules: gf256_init_ may be called from any thread (one-time
// initialisation); afterwards the tables are read-only and every routine is
// safe to call concurrently on distinct output buffers.
#ifndef QUENDALITH_SHUNT_DATAGRAM_GF256_H_
#define QUENDALITH_SHUNT_DATAGRAM_GF256_H_

#include <cstdint>

namespace quendalith::shunt::datagram {

inline constexpr int kGf256Version = 2;
inline constexpr unsigned kGf256Polynomial = 0x14D;

struct GF256Ctx {
  // exp[i] = 2^i for 0..254, repeated up to 509; exp[510] = 1; the zero tail
  // absorbs log[0] = 512 so that a product with 0 reads 0.
  std::uint8_t exp[1025];
  // log[exp[i]] = i for 1..254, log[1] = 255, log[0] = 512.
  std::uint16_t log[256];
  // mul[y][x] = x * y; div[y][x] = x / y (0 when x or y is 0).
  std::uint8_t mul[256][256];
  std::uint8_t div[256][256];
  std::uint8_t inv[256];
  std::uint8_t sqr[256];
  // nibble[c][0..15] = c * i and nibble[c][16..31] = c * (i << 4): the
  // split tables of the vector multiply.
  alignas(32) std::uint8_t nibble[256][32];
  // affine[c]: multiplication by c as the 8x8 bit matrix of a GFNI affine
  // transform (byte 7 - i selects the input bits of output bit i).
  std::uint64_t affine[256];
  unsigned polynomial;
};

// The process-wide tables; valid once gf256_init_ has returned 0.
const GF256Ctx& gf256_ctx();

// Builds and self-tests the tables once per process: 0 on success (and on
// every later call), -1 when `version` is not 2, -3 when the self-test fails.
int gf256_init_(int version);

inline std::uint8_t gf256_add(std::uint8_t x, std::uint8_t y) { return x ^ y; }
inline std::uint8_t gf256_mul(std::uint8_t x, std::uint8_t y) { return gf256_ctx().mul[y][x]; }
// x / y; y must not be 0.
inline std::uint8_t gf256_div(std::uint8_t x, std::uint8_t y) { return gf256_ctx().div[y][x]; }
inline std::uint8_t gf256_inv(std::uint8_t x) { return gf256_ctx().inv[x]; }
inline std::uint8_t gf256_sqr(std::uint8_t x) { return gf256_ctx().sqr[x]; }

// x ^= y
void gf256_add_mem(void* x, const void* y, int bytes);
// z ^= x ^ y
void gf256_add2_mem(void* z, const void* x, const void* y, int bytes);
// z = x ^ y
void gf256_addset_mem(void* z, const void* x, const void* y, int bytes);
// z = x * c; c = 0 clears z, c = 1 copies x (nothing when z is x).
void gf256_mul_mem(void* z, const void* x, std::uint8_t c, int bytes);
// z ^= x * c; c = 0 does nothing, c = 1 is a plain XOR.
void gf256_muladd_mem(void* z, std::uint8_t c, const void* x, int bytes);

// Several products at once: for each row r < rows,
//   dsts[r] = sum over j < count of coefs[r * count + j] * srcs[j]
// (with `accumulate`, dsts[r] ^= that sum) over `bytes` bytes. The same bytes
// as one gf256_mul_mem and count - 1 gf256_muladd_mem per row, computed in
// one pass over the sources. Outputs must not overlap the sources; count >= 1.
void gf256_dot_mem(void* const* dsts, int rows, const void* const* srcs, int count,
                   const std::uint8_t* coefs, int bytes, bool accumulate);

// Which kernels the buffer routines run. Chosen at initialisation from the
// processor; tests switch it to compare both (not while other threads code).
enum class Gf256Isa : std::uint8_t { kScalar = 0, kAvx2 = 1, kGfni = 2 };
inline constexpr Gf256Isa kGf256AllIsas[] = {Gf256Isa::kScalar, Gf256Isa::kAvx2, Gf256Isa::kGfni};
Gf256Isa gf256_isa();
bool gf256_cpu_supports(Gf256Isa isa);
// The fastest kernels this processor runs.
Gf256Isa gf256_best_isa();
// Selects `isa` when the processor supports it, else leaves the choice
// unchanged; returns the kernels in use.
Gf256Isa gf256_select_isa(Gf256Isa isa);

}  // namespace quendalith::shunt::datagram

#endif  // QUENDALITH_SHUNT_DATAGRAM_GF256_H_
