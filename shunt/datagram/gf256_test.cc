/*
 * Checks the GF(2^8) arithmetic against a slow reference that uses none of the tables. The first
 * tests compare the tables and the single-byte routines with SlowMul. The later ones run the
 * buffer routines on each kernel set the processor supports, against SlowMul or, for the dot
 * product, against the single-row routines. The selected kernel set is shared by the whole
 * process, so the fixture initialises the library before a test and puts the best set back after
 * it.
 */
#include "shunt/datagram/gf256.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace quendalith::shunt::datagram {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Random(std::size_t n, std::mt19937& rng) {
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// Carry-less multiplication reduced by 0x14D, independent of the tables.
std::uint8_t SlowMul(unsigned x, unsigned y) {
  // Schoolbook product: each set bit of y adds x shifted by that bit, with XOR as the addition, so
  // two bytes give at most 15 bits.
  unsigned product = 0;
  for (int bit = 0; bit < 8; ++bit) {
    if (y & (1u << bit)) product ^= x << bit;
  }
  // Runs from the top bit down, because clearing a bit with the shifted polynomial can set lower
  // bits but not higher ones. For 2 * 128 the product is 0x100: bit 8 is set, and 0x100 ^ 0x14D
  // leaves 0x4D.
  for (int bit = 15; bit >= 8; --bit) {
    if (product & (1u << bit)) product ^= 0x14Du << (bit - 8);
  }
  return static_cast<std::uint8_t>(product);
}

class Gf256 : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(gf256_init_(2), 0); }
  // Without this the set chosen by one test would leak into the next, and AffineMatricesMultiply
  // expects the best one to be selected.
  void TearDown() override { gf256_select_isa(gf256_best_isa()); }

  // The kernel sets this processor can run.
  static std::vector<Gf256Isa> Isas() {
    std::vector<Gf256Isa> out;
    for (Gf256Isa isa : kGf256AllIsas) {
      if (gf256_cpu_supports(isa)) out.push_back(isa);
    }
    return out;
  }
};

TEST_F(Gf256, InitRefusesOtherVersionsAndIsIdempotent) {
  EXPECT_EQ(gf256_init_(1), -1);
  EXPECT_EQ(gf256_init_(3), -1);
  EXPECT_EQ(gf256_init_(2), 0);
  EXPECT_EQ(gf256_ctx().polynomial, 0x14Du);
}

TEST_F(Gf256, KnownValues) {
  EXPECT_EQ(gf256_mul(2, 128), 0x4D);  // the shifted-out bit folds in 0x14D
  EXPECT_EQ(gf256_div(1, 1), 1);
  EXPECT_EQ(gf256_inv(1), 1);
  EXPECT_EQ(gf256_mul(0, 77), 0);
  EXPECT_EQ(gf256_div(0, 77), 0);
  const GF256Ctx& ctx = gf256_ctx();
  EXPECT_EQ(ctx.log[0], 512);
  EXPECT_EQ(ctx.log[1], 255);
  EXPECT_EQ(ctx.exp[0], 1);
  EXPECT_EQ(ctx.exp[255], 1);
  EXPECT_EQ(ctx.exp[510], 1);
  // The zero tail makes products with 0 come out of the tables without a branch. Logs of non-zero
  // bytes are at most 255, so two of them sum to at most 510, the last non-zero entry, while
  // log[0] = 512 pushes a sum past it.
  for (unsigned i = 511; i < sizeof(ctx.exp); ++i) ASSERT_EQ(ctx.exp[i], 0) << i;
  for (unsigned i = 256; i < 510; ++i) ASSERT_EQ(ctx.exp[i], ctx.exp[i % 255]) << i;
}

TEST_F(Gf256, TablesMatchCarrylessArithmetic) {
  const GF256Ctx& ctx = gf256_ctx();
  for (unsigned x = 0; x < 256; ++x) {
    for (unsigned y = 0; y < 256; ++y) {
      ASSERT_EQ(gf256_mul(static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y)), SlowMul(x, y));
      if (x != 0 && y != 0) {
        // Division is checked by multiplying back: (x / y) * y must give x for each non-zero
        // divisor.
        ASSERT_EQ(SlowMul(gf256_div(static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y)), y), x);
      }
    }
    ASSERT_EQ(ctx.sqr[x], SlowMul(x, x));
    if (x != 0) {
      ASSERT_EQ(SlowMul(ctx.inv[x], x), 1);
    }
    for (unsigned i = 0; i < 16; ++i) {
      // Each 32-byte row holds the products of x with the low nibbles, then with the high ones. A
      // byte such as 0xAB is then x * 0x0B ^ x * 0xA0, one lookup in each half.
      ASSERT_EQ(ctx.nibble[x][i], SlowMul(x, i));
      ASSERT_EQ(ctx.nibble[x][16 + i], SlowMul(x, i << 4));
    }
  }
  // 2 generates the multiplicative group: 255 distinct powers.
  std::vector<bool> seen(256, false);
  for (unsigned i = 0; i < 255; ++i) {
    ASSERT_FALSE(seen[ctx.exp[i]]);
    seen[ctx.exp[i]] = true;
  }
}

// The GFNI matrices, applied bit by bit as the instruction does: byte 7 - i
// of the matrix selects the input bits whose parity is output bit i.
TEST_F(Gf256, AffineMatricesMultiply) {
  const GF256Ctx& ctx = gf256_ctx();
  for (unsigned c = 0; c < 256; ++c) {
    for (unsigned v = 0; v < 256; ++v) {
      unsigned out = 0;
      for (unsigned i = 0; i < 8; ++i) {
        // For c = 1 the output must equal v, so the row for output bit i has just bit i set. The
        // parity of row & v is the GF(2) sum of the selected input bits.
        const unsigned row = (ctx.affine[c] >> (8 * (7 - i))) & 0xFF;
        out |= (__builtin_popcount(row & v) & 1u) << i;
      }
      ASSERT_EQ(out, SlowMul(c, v)) << c << " * " << v;
    }
  }
  EXPECT_EQ(gf256_isa(), gf256_best_isa());
}

// Every routine on every kernel set, over lengths around the vector widths
// and unaligned starts, against byte-wise arithmetic; the guard bytes
// behind each buffer stay untouched.
TEST_F(Gf256, BufferRoutinesMatchByteArithmeticOnEveryKernelSet) {
  std::mt19937 rng(7);
  constexpr std::uint8_t kGuard = 0xA5;
  for (Gf256Isa isa : Isas()) {
    ASSERT_EQ(gf256_select_isa(isa), isa);
    for (int n : {0, 1, 3, 4, 7, 8, 15, 31, 32, 33, 63, 64, 65, 95, 127, 200, 1202}) {
      for (int offset : {0, 1, 5}) {
        SCOPED_TRACE(testing::Message() << "isa " << int(isa) << " n " << n << " offset " << offset);
        const Bytes x0 = Random(n + offset + 1, rng);
        const Bytes y0 = Random(n + offset + 1, rng);
        Bytes z0 = Random(n + offset + 1, rng);
        z0[offset + n] = kGuard;
        // Draws from 2 to 255, so c is never one of the special constants 0 and 1, which the loop
        // over k below tests separately.
        const auto c = static_cast<std::uint8_t>(2 + rng() % 254);
        // Compares the n result bytes with f, then checks that the bytes before the start and the
        // guard behind the end kept their values. A failed ASSERT leaves only this lambda, so the
        // test goes on to the next routine.
        auto expect = [&](const Bytes& got, auto f) {
          for (int i = 0; i < n; ++i) ASSERT_EQ(got[offset + i], f(i)) << i;
          for (int i = 0; i < offset; ++i) ASSERT_EQ(got[i], z0[i]);
          ASSERT_EQ(got[offset + n], kGuard);
        };
        const std::uint8_t* x = x0.data() + offset;
        const std::uint8_t* y = y0.data() + offset;
        // Points into z0, which is never written after the guard is set. The routines work on the
        // copy z1, so f can still read the old destination bytes.
        const std::uint8_t* z = z0.data() + offset;
        Bytes z1 = z0;
        gf256_add_mem(z1.data() + offset, y, n);
        expect(z1, [&](int i) { return std::uint8_t(z[i] ^ y[i]); });
        z1 = z0;
        gf256_add2_mem(z1.data() + offset, x, y, n);
        expect(z1, [&](int i) { return std::uint8_t(z[i] ^ x[i] ^ y[i]); });
        z1 = z0;
        gf256_addset_mem(z1.data() + offset, x, y, n);
        expect(z1, [&](int i) { return std::uint8_t(x[i] ^ y[i]); });
        for (std::uint8_t k : {std::uint8_t{0}, std::uint8_t{1}, c}) {
          z1 = z0;
          gf256_mul_mem(z1.data() + offset, x, k, n);
          expect(z1, [&](int i) { return SlowMul(x[i], k); });
          z1 = z0;
          gf256_muladd_mem(z1.data() + offset, k, x, n);
          expect(z1, [&](int i) { return std::uint8_t(z[i] ^ SlowMul(x[i], k)); });
        }
      }
    }
  }
}

TEST_F(Gf256, MulInPlaceAndSpecialConstants) {
  std::mt19937 rng(3);
  for (Gf256Isa isa : Isas()) {
    gf256_select_isa(isa);
    const Bytes x = Random(100, rng);
    Bytes z = x;
    gf256_mul_mem(z.data(), z.data(), 1, 100);  // same buffer: unchanged
    EXPECT_EQ(z, x);
    gf256_mul_mem(z.data(), z.data(), 0x53, 100);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(z[i], SlowMul(x[i], 0x53));
    gf256_mul_mem(z.data(), x.data(), 0, 100);
    EXPECT_EQ(z, Bytes(100, 0));
    // muladd by 1 is add.
    Bytes a = Random(100, rng);
    Bytes b = a;
    gf256_muladd_mem(a.data(), 1, x.data(), 100);
    gf256_add_mem(b.data(), x.data(), 100);
    EXPECT_EQ(a, b);
    // muladd by 0 does nothing.
    gf256_muladd_mem(a.data(), 0, x.data(), 100);
    EXPECT_EQ(a, b);
  }
}

// The multi-row product equals one mul and muladds per row, on both kernel
// sets, for row counts around the kernel's group of four, sizes around its
// 64-byte step and column ranges, and with accumulation.
TEST_F(Gf256, DotMatchesRowByRowProducts) {
  std::mt19937 rng(11);
  struct Case {
    int rows, count, bytes;
  };
  // 1202, 1300 and 4000 bytes leave a tail after the 32-byte steps, and 5, 7, 9 and 56 rows need
  // more than one group of four.
  const Case cases[] = {{1, 1, 1},   {1, 3, 31},   {2, 2, 64},   {3, 5, 100}, {4, 10, 1202},
                        {5, 7, 96},  {7, 3, 4000}, {9, 200, 70}, {56, 200, 1300}, {2, 254, 33}};
  for (Gf256Isa isa : Isas()) {
    gf256_select_isa(isa);
    for (const Case& c : cases) {
      for (bool accumulate : {false, true}) {
        SCOPED_TRACE(testing::Message() << "isa " << int(isa) << " rows " << c.rows << " count "
                                        << c.count << " bytes " << c.bytes << " acc " << accumulate);
        std::vector<Bytes> src(c.count);
        std::vector<const void*> srcs;
        for (auto& s : src) {
          s = Random(c.bytes, rng);
          srcs.push_back(s.data());
        }
        Bytes coefs = Random(static_cast<std::size_t>(c.rows) * c.count, rng);
        // Forces a 0 and a 1 among the random coefficients, since the single-row routines treat
        // these two specially and the dot product has to agree with them.
        coefs[0] = 0;
        if (coefs.size() > 1) coefs[1] = 1;
        std::vector<Bytes> got(c.rows), want(c.rows);
        std::vector<void*> dsts;
        for (int r = 0; r < c.rows; ++r) {
          // The destinations start with random bytes, so a kernel that wrongly keeps or drops the
          // old contents shows up in either mode.
          got[r] = Random(c.bytes, rng);
          want[r] = got[r];
          dsts.push_back(got[r].data());
          for (int j = 0; j < c.count; ++j) {
            const std::uint8_t k = coefs[static_cast<std::size_t>(r) * c.count + j];
            // Without accumulation the first source overwrites the row and the others add to it;
            // with accumulation even the first one adds to the old bytes.
            if (j == 0 && !accumulate) {
              gf256_mul_mem(want[r].data(), src[j].data(), k, c.bytes);
            } else {
              gf256_muladd_mem(want[r].data(), k, src[j].data(), c.bytes);
            }
          }
        }
        gf256_dot_mem(dsts.data(), c.rows, srcs.data(), c.count, coefs.data(), c.bytes, accumulate);
        for (int r = 0; r < c.rows; ++r) ASSERT_EQ(got[r], want[r]) << "row " << r;
      }
    }
  }
}

}  // namespace
}  // namespace quendalith::shunt::datagram
