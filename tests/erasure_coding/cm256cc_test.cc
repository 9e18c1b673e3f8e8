// The codec beside cm256cc, an independent implementation of the same
// Cauchy code: identical recovery bytes, and each decodes the other's blocks.
#include <gtest/gtest.h>

#include <cm256cc/cm256.h>

#include <algorithm>
#include <random>
#include <vector>

#include "shunt/datagram/cm256.h"
#include "shunt/datagram/gf256.h"

namespace qd = quendalith::shunt::datagram;

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Shape {
  int k, m, bytes;
};
// 200 + 56 uses all 256 values of the one-byte block index. Several lengths are not multiples of
// 16, such as 1202 = 75 * 16 + 2, so the ends of blocks are compared too.
const Shape kShapes[] = {{2, 1, 10}, {3, 2, 100}, {10, 3, 1202}, {32, 8, 1200}, {100, 100, 64},
                         {200, 56, 300}};

// Both codecs must report themselves ready before a test body runs; a failed ASSERT in SetUp skips
// it.
class Cm256cc : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(qd::cm256_init_(2), 0);
    ASSERT_TRUE(theirs_.isInitialized());
  }
  void TearDown() override { qd::gf256_select_isa(qd::gf256_best_isa()); }
  CM256 theirs_;
};

TEST_F(Cm256cc, RecoveryBlocksAreIdentical) {
  std::mt19937 rng(21);
  for (const Shape& s : kShapes) {
    SCOPED_TRACE(::testing::Message() << s.k << "+" << s.m << " x " << s.bytes);
    std::vector<Bytes> originals(s.k, Bytes(s.bytes));
    std::vector<CM256::cm256_block> their_blocks;
    std::vector<qd::cm256_block_t> our_blocks;
    for (int j = 0; j < s.k; ++j) {
      for (auto& b : originals[j]) b = static_cast<std::uint8_t>(rng());
      their_blocks.push_back({originals[j].data(), static_cast<unsigned char>(j)});
      our_blocks.push_back({originals[j].data(), static_cast<std::uint8_t>(j)});
    }
    // cm256cc writes its rows back to back into one buffer, while our encoder takes a pointer per
    // row. Row r therefore starts at r * bytes: for 1202-byte blocks, row 2 is at 2404.
    Bytes their_recovery(static_cast<std::size_t>(s.m) * s.bytes);
    CM256::cm256_encoder_params params{s.k, s.m, s.bytes};
    ASSERT_EQ(theirs_.cm256_encode(params, their_blocks.data(), their_recovery.data()), 0);
    std::vector<Bytes> ours(s.m, Bytes(s.bytes));
    std::vector<void*> outputs;
    for (auto& r : ours) outputs.push_back(r.data());
    ASSERT_EQ(qd::cm256_encode({s.k, s.m, s.bytes}, our_blocks.data(), outputs.data()), 0);
    for (int r = 0; r < s.m; ++r) {
      ASSERT_TRUE(std::equal(ours[r].begin(), ours[r].end(), their_recovery.begin() + r * s.bytes))
          << "row " << r;
    }

    // Lose min(k, m) originals; both decoders rebuild them from the same
    // blocks.
    const int lost = std::min(s.k, s.m);
    std::vector<Bytes> a, b;
    std::vector<int> indices;
    // Drops the first originals and puts as many recovery rows in their place, so k blocks remain.
    // For 10+3 that is 3 to 9, then 10, 11 and 12; for 100+100 no original is left.
    for (int j = lost; j < s.k; ++j) indices.push_back(j);
    for (int r = 0; r < lost; ++r) indices.push_back(s.k + r);
    // Mixes the order, so that a decoder has to go by the index and not by the position.
    std::shuffle(indices.begin(), indices.end(), rng);
    for (int i : indices) {
      // Each decoder works in place and needs its own copy of the same block.
      const Bytes block = i < s.k ? originals[i] : ours[i - s.k];
      a.push_back(block);
      b.push_back(block);
    }
    std::vector<qd::cm256_block_t> ours_in;
    std::vector<CM256::cm256_block> theirs_in;
    for (std::size_t n = 0; n < indices.size(); ++n) {
      ours_in.push_back({a[n].data(), static_cast<std::uint8_t>(indices[n])});
      theirs_in.push_back({b[n].data(), static_cast<unsigned char>(indices[n])});
    }
    ASSERT_EQ(qd::cm256_decode({s.k, s.m, s.bytes}, ours_in.data()), 0);
    ASSERT_EQ(theirs_.cm256_decode(params, theirs_in.data()), 0);
    for (std::size_t n = 0; n < indices.size(); ++n) {
      ASSERT_EQ(a[n], originals[ours_in[n].Index]);
      ASSERT_EQ(b[n], originals[theirs_in[n].Index]);
      // Stricter than a correct decode: both must also rebuild the same lost original in the same
      // slot.
      ASSERT_EQ(ours_in[n].Index, theirs_in[n].Index);
    }
  }
}

}  // namespace
