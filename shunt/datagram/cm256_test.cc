/*
 * Round-trip and reference tests for the CM256 erasure code: k original blocks yield m recovery
 * blocks, and decoding must rebuild the originals from k distinct blocks of the k + m. Code
 * encodes random data on construction, and its ExpectDecodes replays a chosen selection of blocks
 * through the decoder and compares the result with the saved originals. The fixture initialises
 * the codec before each test and puts the best kernel back afterwards, since several tests loop
 * over the kernels the CPU supports. The generators have fixed seeds, so a failing case repeats.
 */
#include "shunt/datagram/cm256.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

#include "foundations/testing/counting_allocator.h"
#include "shunt/datagram/gf256.h"

namespace quendalith::shunt::datagram {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Random(std::size_t n, std::mt19937& rng) {
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// k originals and all m recovery blocks of one code.
struct Code {
  cm256_encoder_params_t params;
  // originals[j] travels as block index j and recovery[r] as index k + r.
  std::vector<Bytes> originals;
  std::vector<Bytes> recovery;

  Code(int k, int m, int bytes, std::mt19937& rng) : params{k, m, bytes} {
    std::vector<cm256_block_t> blocks;
    for (int j = 0; j < k; ++j) {
      // Growing the outer vector moves the inner ones, which keeps their heap storage, so the data
      // pointers already placed in blocks stay valid.
      originals.push_back(Random(bytes, rng));
      blocks.push_back({originals.back().data(), static_cast<std::uint8_t>(j)});
    }
    std::vector<void*> out;
    recovery.assign(m, Bytes(bytes));
    for (auto& r : recovery) out.push_back(r.data());
    EXPECT_EQ(cm256_encode(params, blocks.data(), out.data()), 0);
  }

  // Decodes from the blocks with these indices (k of them, in this order)
  // and checks that every original comes back where the codec says.
  void ExpectDecodes(const std::vector<int>& indices) const {
    // The decoder rebuilds lost originals inside the recovery buffers it is given, so it works on
    // copies and the Code stays usable for further selections.
    std::vector<Bytes> buffers;
    std::vector<cm256_block_t> blocks;
    for (int index : indices) {
      buffers.push_back(index < params.OriginalCount ? originals[index]
                                                     : recovery[index - params.OriginalCount]);
    }
    for (std::size_t i = 0; i < indices.size(); ++i) {
      blocks.push_back({buffers[i].data(), static_cast<std::uint8_t>(indices[i])});
    }
    ASSERT_EQ(cm256_decode(params, blocks.data()), 0);
    std::vector<bool> got(params.OriginalCount, false);
    for (const auto& block : blocks) {
      ASSERT_LT(block.Index, params.OriginalCount);
      // k blocks with distinct indices below k must cover every original, so no separate check for
      // a missing one is needed.
      ASSERT_FALSE(got[block.Index]);
      got[block.Index] = true;
      const auto* data = static_cast<const std::uint8_t*>(block.Block);
      ASSERT_TRUE(std::equal(data, data + params.BlockBytes, originals[block.Index].begin()))
          << "original " << int(block.Index);
    }
  }
};

class Cm256 : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(cm256_init_(2), 0); }
  // The kernel choice outlives a test, so it is reset here for the tests that do not choose one.
  void TearDown() override { gf256_select_isa(gf256_best_isa()); }
  static std::vector<Gf256Isa> Isas() {
    std::vector<Gf256Isa> out;
    for (Gf256Isa isa : kGf256AllIsas) {
      if (gf256_cpu_supports(isa)) out.push_back(isa);
    }
    return out;
  }
};

TEST_F(Cm256, InitChecksVersion) {
  EXPECT_EQ(cm256_init_(1), -10);
  EXPECT_EQ(cm256_init_(2), 0);
}

TEST_F(Cm256, ThreeTwoRecoveryRowsFollowTheCauchyFormula) {
  std::mt19937 rng(1);
  Code code(3, 2, 50, rng);
  for (int i = 0; i < 50; ++i) {
    const std::uint8_t o0 = code.originals[0][i], o1 = code.originals[1][i], o2 = code.originals[2][i];
    ASSERT_EQ(code.recovery[0][i], o0 ^ o1 ^ o2);
    // With k = 3 the numerator is column xor 3 and the denominator is column xor 4, the row's own
    // index: column 1 gives 2 / 5. In row 3 both are equal, each quotient is 1, and the row
    // reduces to the plain XOR checked above.
    const std::uint8_t want = gf256_mul(gf256_div(3, 4), o0) ^ gf256_mul(gf256_div(2, 5), o1) ^
                              gf256_mul(gf256_div(1, 6), o2);
    ASSERT_EQ(code.recovery[1][i], want);
  }
  EXPECT_EQ(cm256_coefficient(3, 4, 0), gf256_div(3, 4));
  EXPECT_EQ(cm256_coefficient(3, 3, 2), 1);
}

TEST_F(Cm256, RecoveryBuffersTakeMissingOriginalsInInputOrder) {
  std::mt19937 rng(2);
  Code code(3, 2, 40, rng);
  for (bool swapped : {false, true}) {
    Bytes b0 = code.originals[0], b3 = code.recovery[0], b4 = code.recovery[1];
    cm256_block_t blocks[3] = {{b0.data(), 0}, {b3.data(), 3}, {b4.data(), 4}};
    // The recovery block listed first takes the lowest missing index. Swapped, b4 comes first and
    // ends up holding original 1, while b3 gets original 2.
    if (swapped) std::swap(blocks[1], blocks[2]);
    ASSERT_EQ(cm256_decode(code.params, blocks), 0);
    EXPECT_EQ(blocks[0].Index, 0);
    EXPECT_EQ(blocks[1].Index, 1);
    EXPECT_EQ(blocks[2].Index, 2);
    const Bytes& first = swapped ? b4 : b3;
    const Bytes& second = swapped ? b3 : b4;
    EXPECT_EQ(first, code.originals[1]);
    EXPECT_EQ(second, code.originals[2]);
  }
}

TEST_F(Cm256, SingleRecoveryRowRebuildsByXor) {
  std::mt19937 rng(3);
  for (int k : {1, 2, 3, 4, 7}) {
    Code code(k, 1, 33, rng);
    for (int lost = 0; lost < k; ++lost) {
      std::vector<int> indices;
      // The recovery block stands in the lost original's place: k = 4 with lost = 1 gives 0, 4, 2,
      // 3.
      for (int j = 0; j < k; ++j) indices.push_back(j == lost ? k : j);
      code.ExpectDecodes(indices);
    }
  }
}

TEST_F(Cm256, DecodeRefusesBadArguments) {
  Bytes a(8, 1), b(8, 2), c(8, 3);
  // Index 2 appears twice, so this array is refused even with valid parameters; the table shows
  // that parameter errors are reported ahead of the duplicate.
  cm256_block_t blocks[3] = {{a.data(), 2}, {b.data(), 2}, {c.data(), 0}};
  struct Case {
    cm256_encoder_params_t params;
    cm256_block_t* blocks;
    int want;
  };
  // 200 + 57 = 257 blocks is one more than a byte-sized index can tell apart, hence -2.
  const Case cases[] = {
      {{0, 1, 8}, blocks, -1},   {{3, 0, 8}, blocks, -1},  {{3, 1, 0}, blocks, -1},
      {{-1, 1, 8}, blocks, -1},  {{200, 57, 8}, blocks, -2}, {{3, 2, 8}, nullptr, -3},
      {{3, 2, 8}, blocks, -5},
  };
  for (const Case& c : cases) EXPECT_EQ(cm256_decode(c.params, c.blocks), c.want);
  // Two copies of one recovery row would make the system singular.
  cm256_block_t twice[3] = {{a.data(), 0}, {b.data(), 4}, {c.data(), 4}};
  EXPECT_EQ(cm256_decode({3, 2, 8}, twice), -5);
  EXPECT_EQ(cm256_encode({0, 1, 8}, blocks, nullptr), -1);
  EXPECT_EQ(cm256_encode({255, 2, 8}, blocks, nullptr), -2);
}

TEST_F(Cm256, OneOriginalCodeIsRepetition) {
  std::mt19937 rng(4);
  Code code(1, 3, 17, rng);
  for (const auto& r : code.recovery) EXPECT_EQ(r, code.originals[0]);
  Bytes copy = code.recovery[2];
  // Index 3 is recovery row 2, as rows start at k = 1. Its bytes already equal the original, and
  // decoding must relabel the block as 0.
  cm256_block_t block{copy.data(), 3};
  ASSERT_EQ(cm256_decode(code.params, &block), 0);
  EXPECT_EQ(block.Index, 0);
}

// The multi-row encoder and the one-row reference agree on both kernel sets.
TEST_F(Cm256, EncodeMatchesBlockByBlockReference) {
  std::mt19937 rng(5);
  // The last four shapes use all 256 indices. Lengths such as 1202 and 97 are not multiples of 16,
  // so a kernel working in wide steps also has a tail to finish.
  const int shapes[][3] = {{2, 2, 1}, {3, 1, 1200}, {10, 3, 1202}, {32, 8, 500}, {200, 56, 97},
                           {128, 128, 64}, {1, 255, 5}, {255, 1, 40}};
  for (Gf256Isa isa : Isas()) {
    gf256_select_isa(isa);
    for (const auto& s : shapes) {
      SCOPED_TRACE(testing::Message() << s[0] << "," << s[1] << " x " << s[2]);
      Code code(s[0], s[1], s[2], rng);
      std::vector<cm256_block_t> blocks;
      for (int j = 0; j < s[0]; ++j) blocks.push_back({code.originals[j].data(), std::uint8_t(j)});
      for (int r = 0; r < s[1]; ++r) {
        Bytes one(s[2]);
        cm256_encode_block(code.params, blocks.data(), s[0] + r, one.data());
        ASSERT_EQ(one, code.recovery[r]) << "row " << r;
      }
    }
  }
}

// Every k-subset of the k + m blocks, in shuffled order, for every code
// with k + m <= 9.
TEST_F(Cm256, EverySubsetOfSmallCodesDecodes) {
  std::mt19937 rng(6);
  for (Gf256Isa isa : Isas()) {
    gf256_select_isa(isa);
    for (int n = 2; n <= 9; ++n) {
      for (int k = 1; k < n; ++k) {
        const int m = n - k;
        Code code(k, m, 45, rng);
        for (unsigned mask = 0; mask < (1u << n); ++mask) {
          // For n = 5 and k = 3 this keeps 10 of the 32 masks; mask 22, binary 10110, selects
          // blocks 1, 2 and 4.
          if (__builtin_popcount(mask) != k) continue;
          std::vector<int> indices;
          for (int i = 0; i < n; ++i) {
            if (mask & (1u << i)) indices.push_back(i);
          }
          std::shuffle(indices.begin(), indices.end(), rng);
          SCOPED_TRACE(testing::Message() << "k " << k << " m " << m << " mask " << mask);
          code.ExpectDecodes(indices);
        }
      }
    }
  }
}

// Random subsets of large codes, up to 200 + 56, most with many losses.
TEST_F(Cm256, RandomSubsetsOfLargeCodesDecode) {
  std::mt19937 rng(8);
  const int shapes[][3] = {{10, 3, 1202}, {32, 8, 301}, {100, 100, 64}, {200, 56, 130}, {255, 1, 9},
                           {1, 255, 9}, {60, 60, 33}};
  for (Gf256Isa isa : Isas()) {
    gf256_select_isa(isa);
    for (const auto& s : shapes) {
      const int k = s[0], m = s[1];
      Code code(k, m, s[2], rng);
      for (int trial = 0; trial < 12; ++trial) {
        std::vector<int> all(k + m);
        std::iota(all.begin(), all.end(), 0);
        // Trial 0 loses the first min(k, m) originals, the rest at random.
        if (trial > 0) std::shuffle(all.begin(), all.end(), rng);
        std::vector<int> indices(all.end() - k, all.end());
        if (trial == 0) {
          // For k = 10 and m = 3 this takes 3 to 12: originals 0 to 2 are lost and all three
          // recovery blocks are needed. When m is at least k it takes k to 2k - 1, so no original
          // is left.
          indices.assign(all.begin() + std::min(k, m), all.begin() + std::min(k, m) + k);
        }
        std::shuffle(indices.begin(), indices.end(), rng);
        SCOPED_TRACE(testing::Message() << "k " << k << " m " << m << " trial " << trial);
        code.ExpectDecodes(indices);
      }
    }
  }
}

// Factor matrices above the stack budget come from the library allocator,
// and a refused allocation is reported, not a crash.
TEST_F(Cm256, LargeDecodeScratchUsesLibraryAllocator) {
  std::mt19937 rng(9);
  Code code(100, 60, 16, rng);
  std::vector<int> indices;
  for (int i = 60; i < 160; ++i) indices.push_back(i);  // 60 originals lost
  {
    testing_support::CountingAllocator counting;
    code.ExpectDecodes(indices);  // test buffers are std::vector: not counted
    EXPECT_EQ(counting.allocations(), 1);
    // One byte per entry of a 60 x 60 matrix, with a row and a column for each lost original: 3600
    // bytes.
    EXPECT_EQ(counting.last_allocation_size(), 60u * 60u);
    EXPECT_EQ(counting.outstanding_bytes(), 0);
  }
  std::vector<Bytes> buffers;
  std::vector<cm256_block_t> blocks;
  // The content does not matter here, since the refused allocation must end the decode with -4.
  buffers.assign(indices.size(), code.recovery[0]);
  for (std::size_t i = 0; i < indices.size(); ++i) {
    blocks.push_back({buffers[i].data(), static_cast<std::uint8_t>(indices[i])});
  }
  testing_support::CountingAllocator failing;
  failing.FailNextAllocations(1);
  EXPECT_EQ(cm256_decode(code.params, blocks.data()), -4);
}

}  // namespace
}  // namespace quendalith::shunt::datagram
