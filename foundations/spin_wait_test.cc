#include "foundations/spin_wait.h"

#include <gtest/gtest.h>

#include <chrono>

namespace quendalith {
namespace {

TEST(SpinUntil, ReportsWhetherTheConditionCameTrue) {
  using std::chrono::microseconds;
  int looks = 0;
  // True at once: one look, no spin.
  EXPECT_TRUE(SpinUntil([&] { return ++looks > 0; }, microseconds(0)));
  EXPECT_EQ(looks, 1);
  // Comes true after a few looks, within the wait.
  looks = 0;
  EXPECT_TRUE(SpinUntil([&] { return ++looks == 40; }, std::chrono::seconds(10)));
  EXPECT_EQ(looks, 40);
  // Never true: gives up once the wait has passed, after a last look.
  looks = 0;
  EXPECT_FALSE(SpinUntil([&] { return ++looks < 0; }, microseconds(50)));
  EXPECT_GT(looks, 1);
}

}  // namespace
}  // namespace quendalith
