// The field arithmetic against gf-complete set up for w = 8 over the same
// polynomial 0x14D: every product and quotient, and region multiplies.
#include <gtest/gtest.h>

#include <random>
#include <vector>

extern "C" {
#include <gf_complete.h>
}

#include "shunt/datagram/gf256.h"

namespace quendalith::shunt::datagram {
namespace {

class GfComplete : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(gf256_init_(2), 0);
    // gf_init_hard reports success with 1, whereas gf256_init_ reports it with 0.
    ASSERT_EQ(gf_init_hard(&gf_, 8, GF_MULT_DEFAULT, GF_REGION_DEFAULT, GF_DIVIDE_DEFAULT, 0x14D, 0,
                           0, nullptr, nullptr),
              1);
  }
  void TearDown() override {
    // Releases what gf_init_hard allocated for itself, as it was handed no scratch memory.
    gf_free(&gf_, 1);
    gf256_select_isa(gf256_best_isa());
  }
  gf_t gf_{};
};

// Goes through all 65536 pairs. Zero is left out as a divisor and for the inverse, where the field
// defines no result.
TEST_F(GfComplete, EveryProductAndQuotientAgrees) {
  for (unsigned x = 0; x < 256; ++x) {
    for (unsigned y = 0; y < 256; ++y) {
      ASSERT_EQ(gf256_mul(static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y)),
                gf_.multiply.w32(&gf_, x, y))
          << x << " * " << y;
      if (y != 0) {
        ASSERT_EQ(gf256_div(static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y)),
                  gf_.divide.w32(&gf_, x, y))
            << x << " / " << y;
      }
    }
    if (x != 0) {
      ASSERT_EQ(gf256_inv(static_cast<std::uint8_t>(x)), gf_.inverse.w32(&gf_, x)) << x;
    }
  }
  // Shows that the peer really reduces by 0x14D: 2 * 128 is 0x100, and 0x100 ^ 0x14D is 0x4D.
  // Another polynomial would give another low byte.
  EXPECT_EQ(gf_.multiply.w32(&gf_, 2, 128), 0x4Du);
}

TEST_F(GfComplete, RegionMultipliesAgreeOnEveryKernelSet) {
  std::mt19937 rng(12);
  std::vector<Gf256Isa> isas;
  for (Gf256Isa isa : kGf256AllIsas) {
    if (gf256_cpu_supports(isa)) isas.push_back(isa);
  }
  for (Gf256Isa isa : isas) {
    gf256_select_isa(isa);
    for (int n : {16, 64, 1200, 4096}) {
      std::vector<std::uint8_t> src(n), ours(n), theirs(n);
      for (auto& b : src) b = static_cast<std::uint8_t>(rng());
      for (auto& b : ours) b = static_cast<std::uint8_t>(rng());
      // muladd adds into what the destination already holds, so both sides must start from the
      // same random bytes.
      theirs = ours;
      const auto c = static_cast<std::uint8_t>(rng());
      gf256_muladd_mem(ours.data(), c, src.data(), n);
      // The last argument chooses between adding to the destination (1) and overwriting it (0).
      gf_.multiply_region.w32(&gf_, src.data(), theirs.data(), c, n, 1);
      ASSERT_EQ(ours, theirs) << "muladd c " << int(c) << " n " << n;
      // The constant and the source come in the opposite order to gf256_muladd_mem.
      gf256_mul_mem(ours.data(), src.data(), c, n);
      gf_.multiply_region.w32(&gf_, src.data(), theirs.data(), c, n, 0);
      ASSERT_EQ(ours, theirs) << "mul c " << int(c) << " n " << n;
    }
  }
}

}  // namespace
}  // namespace quendalith::shunt::datagram
