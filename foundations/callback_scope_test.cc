#include "foundations/callback_scope.h"

#include <gtest/gtest.h>

namespace quendalith {
namespace {

TEST(CallbackScope, MarksItsOwnerWhileItLives) {
  int first = 0;
  int second = 0;
  EXPECT_FALSE(CallbackScope::Inside(&first));
  {
    const CallbackScope outer(&first);
    EXPECT_TRUE(CallbackScope::Inside(&first));
    EXPECT_FALSE(CallbackScope::Inside(&second));
    {
      const CallbackScope inner(&second);
      EXPECT_TRUE(CallbackScope::Inside(&first));
      EXPECT_TRUE(CallbackScope::Inside(&second));
    }
    EXPECT_FALSE(CallbackScope::Inside(&second));
  }
  EXPECT_FALSE(CallbackScope::Inside(&first));
}

}  // namespace
}  // namespace quendalith
