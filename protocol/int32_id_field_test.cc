#include "protocol/int32_id_field.h"

#include <cstdint>

#include <gtest/gtest.h>

namespace quendalith::protocol {
namespace {

TEST(Int32IdField, NarrowsValuesBelowTwoToTheThirtyOneAndRefusesTheRest) {
  struct Case {
    std::uint32_t value;
    bool fits;
  };
  const Case cases[] = {{0, true},           {1, true},           {54, true},
                        {2147483647u, true}, {2147483648u, false}, {3000000000u, false},
                        {4294967295u, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    auto narrowed = NarrowToInt32Field(c.value, "component id");
    ASSERT_EQ(narrowed.ok(), c.fits);
    if (c.fits) {
      EXPECT_EQ(narrowed.value(), static_cast<std::int32_t>(c.value));
      EXPECT_EQ(WidenInt32Field(narrowed.value()), c.value);
    }
  }
}

TEST(Int32IdField, RefusalNamesTheValueAndTheLimit) {
  auto narrowed = NarrowToInt32Field(3000000000u, "component id");
  ASSERT_TRUE(narrowed.has_error());
  EXPECT_EQ(narrowed.message(),
            "component id 3000000000 does not fit the protocol's int32 field (at most 2147483647)");
}

TEST(Int32IdField, WideningRecoversTheBitsOfACastValue) {
  EXPECT_EQ(WidenInt32Field(-1294967296), 3000000000u);
  EXPECT_EQ(WidenInt32Field(-1), 4294967295u);
  EXPECT_EQ(WidenInt32Field(INT32_MIN), 2147483648u);
}

}  // namespace
}  // namespace quendalith::protocol
