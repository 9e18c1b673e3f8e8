/*
 * Checks enum_flags through a table of set and probe pairs, then the compound operators and
 * from_bits, and lastly the hash functor as a map's hasher.
 */
#include "foundations/enum_flags.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <unordered_map>

namespace quendalith::qsl {
namespace {

// Each enumerator is a bit of its own, and kHigh is the top bit of the byte.
enum class Mark : std::uint8_t { kIn = 1, kOut = 2, kStatus = 4, kNet = 8, kHigh = 128 };
QUENDALITH_ENUM_FLAGS_OPERATORS(Mark)

static_assert(sizeof(enum_flags<Mark>) == 1);

TEST(EnumFlags, UnionAndIntersection) {
  struct Case {
    enum_flags<Mark> set;
    enum_flags<Mark> probe;
    // The expected bits of `set` alone, before it is combined with `probe`.
    std::uint8_t bits;
    bool intersects;
    bool contains;
  };
  // In the fifth row the set is 1 + 2 + 128 = 131 and the probe 2 + 4 = 6; 131 & 6 is 2, so they
  // intersect, but 2 is not 6, so the probe is not contained. An empty probe is contained in any
  // set yet intersects none.
  const Case cases[] = {
      {{}, Mark::kIn, 0, false, false},
      {Mark::kIn, Mark::kIn, 1, true, true},
      {Mark::kIn | Mark::kNet, Mark::kNet, 9, true, true},
      {Mark::kIn | Mark::kNet, Mark::kOut, 9, false, false},
      {{Mark::kIn, Mark::kOut, Mark::kHigh}, Mark::kOut | Mark::kStatus, 131, true, false},
      {{Mark::kIn, Mark::kOut, Mark::kHigh}, Mark::kOut | Mark::kHigh, 131, true, true},
      {Mark::kHigh, {}, 128, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.bits));
    EXPECT_EQ(c.set.bits(), c.bits);
    EXPECT_EQ(static_cast<bool>(c.set & c.probe), c.intersects);
    EXPECT_EQ(c.set.contains(c.probe), c.contains);
    EXPECT_EQ((c.set | c.probe) & c.probe, c.probe);
  }
  enum_flags<Mark> grown;
  EXPECT_TRUE(grown.empty());
  grown |= Mark::kStatus;
  grown |= Mark::kIn;
  EXPECT_EQ(grown.bits(), 5);
  grown &= Mark::kIn;
  EXPECT_EQ(grown, enum_flags<Mark>(Mark::kIn));
  // 12 is 4 + 8.
  EXPECT_EQ(enum_flags<Mark>::from_bits(12), Mark::kStatus | Mark::kNet);
}

TEST(EnumClassHash, HashIsTheUnderlyingValue) {
  EXPECT_EQ(EnumClassHash{}(Mark::kHigh), 128u);
  std::unordered_map<Mark, int, EnumClassHash> by_mark{{Mark::kIn, 1}, {Mark::kNet, 2}};
  EXPECT_EQ(by_mark.at(Mark::kNet), 2);
}

}  // namespace
}  // namespace quendalith::qsl
