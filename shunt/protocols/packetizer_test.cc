/*
 * Runs compressing_packetizer with real zstd over sources that record the sizes they are asked
 * for. The packetizer asks for more raw bytes than the budget, compresses them, and asks again for
 * less when the result is too big. The tests follow this through the asked list, the returned
 * bytes and flag, and the ratio estimate that the packetizer keeps from one call to the next.
 */
#include "shunt/protocols/packetizer.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "foundations/internal_metrics.h"

namespace quendalith::shunt::protocol {
namespace {

using Buffer = qsl::small_devector<std::uint8_t>;

// Elements taken from the front, as many as fit the asked size (at least
// one); every fill starts again from the first element.
struct ElementSource {
  struct Start {};
  Start start;
  std::vector<std::vector<std::uint8_t>> elements;
  std::vector<std::uint64_t> asked;

  // With 50-byte elements a max of 2000 yields 40 of them. A first element larger than max goes
  // out whole and alone, but a max of zero yields nothing if that element has any bytes.
  Result<Buffer> fill(std::uint64_t max) {
    asked.push_back(max);
    Buffer out;
    for (const auto& e : elements) {
      if (!out.empty() && out.size() + e.size() > max) break;
      if (out.empty() && e.size() > max && max > 0) {
        out.append(e.data(), e.size());
        break;
      }
      if (e.size() > max) break;
      out.append(e.data(), e.size());
    }
    return out;
  }
};

// The count is total / each rounded up; each must not be zero, or the loop would not end. The
// fixed seed repeats the same random bytes in every run.
std::vector<std::vector<std::uint8_t>> Elements(std::size_t total, std::size_t each, bool random) {
  std::mt19937 rng(9);
  std::vector<std::vector<std::uint8_t>> out;
  for (std::size_t n = 0; n < total; n += each) {
    std::vector<std::uint8_t> e(each);
    for (std::size_t i = 0; i < each; ++i) e[i] = random ? static_cast<std::uint8_t>(rng()) : 'a' + i % 3;
    out.push_back(std::move(e));
  }
  return out;
}

struct Fixture {
  InternalMetrics metrics;
  compression::ZstdCompression zstd{compression::ZstdCompression::Mode::kFrame,
                                    {3, std::nullopt, 4194304, 4194304}};
  // Works through pointers to zstd and metrics, so they are declared first and outlive it.
  compressing_packetizer<compression::ZstdCompression> packetizer{&zstd, &metrics, 4294967295u};
  Fixture() { detail::EnablePacketizerMetrics(metrics); }
};

TEST(CompressingPacketizer, EmptySourceLeavesTheEstimate) {
  Fixture f;
  ElementSource source;
  auto r = f.packetizer.fill_packet(source, 1000);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->compressed);
  EXPECT_TRUE(r->bytes.empty());
  EXPECT_EQ(source.asked.size(), 1u);
  EXPECT_DOUBLE_EQ(f.packetizer.ratio_estimate(), 0.5);
}

TEST(CompressingPacketizer, IncompressibleDataSettlesAtTheSecondAttempt) {
  Fixture f;
  ElementSource source;
  source.elements = Elements(5000, 50, true);
  auto r = f.packetizer.fill_packet(source, 1000);
  ASSERT_TRUE(r.ok());
  // The first request is 1000 / 0.5 = 2000. Random bytes do not shrink to half, so the second asks
  // for the plain budget.
  EXPECT_EQ(source.asked, (std::vector<std::uint64_t>{2000, 1000}));
  EXPECT_FALSE(r->compressed);
  EXPECT_LE(r->bytes.size(), 1000u);
  // Equals two moves of one eighth from 0.5 towards 1: 0.5625, then 0.6171875.
  EXPECT_DOUBLE_EQ(f.packetizer.ratio_estimate(), 0.6171875);
}

TEST(CompressingPacketizer, CompressibleDataFillsWithinThreeAttempts) {
  Fixture f;
  ElementSource source;
  source.elements = Elements(200000, 100, false);
  for (int packet = 0; packet < 5; ++packet) {
    source.asked.clear();
    auto r = f.packetizer.fill_packet(source, 1200);
    ASSERT_TRUE(r.ok());
    EXPECT_LE(source.asked.size(), 3u);
    EXPECT_LE(r->bytes.size(), 1200u);
    EXPECT_TRUE(r->compressed);
    auto back = f.zstd.Decompress(r->bytes.span(), 1 << 20);
    ASSERT_TRUE(back.ok());
    EXPECT_GT(back->size(), 1200u);  // more raw content than the budget
  }
}

TEST(CompressingPacketizer, OversizedFirstElementIsFinal) {
  Fixture f;
  ElementSource source;
  source.elements = Elements(5000, 5000, true);
  auto r = f.packetizer.fill_packet(source, 1000);
  ASSERT_TRUE(r.ok());
  // Asking for less could not shrink a single element, so the 5000 bytes come back over the budget
  // and the caller has to check the size.
  EXPECT_EQ(source.asked.size(), 1u);
  EXPECT_EQ(r->bytes.size(), 5000u);
}

TEST(CompressingPacketizer, FirstRequestIsCappedAtHalfTheMaximumMessage) {
  Fixture f;
  ElementSource source;
  (void)f.packetizer.fill_packet(source, 1000000000000ull);
  ASSERT_FALSE(source.asked.empty());
  // 1000000000000 / 0.5 is far above the cap, which is 4294967295 / 2 rounded down.
  EXPECT_EQ(source.asked[0], 2147483647u);
}

TEST(CompressingPacketizer, SourceErrorsPassUnchanged) {
  struct Failing {
    int start = 0;
    Result<Buffer> fill(std::uint64_t) { return MakeError("source broke"); }
  } source;
  Fixture f;
  auto r = f.packetizer.fill_packet(source, 1000);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "source broke");
}

}  // namespace
}  // namespace quendalith::shunt::protocol
