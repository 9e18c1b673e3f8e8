/*
 * Nests two scopes in blocks and queries them before, during and after each, using the addresses
 * of local ints as owners. `third` never gets a scope, so it is the owner that must not match.
 */
#include "foundations/callback_scope.h"

#include <gtest/gtest.h>

#include <thread>

namespace quendalith {
namespace {

TEST(CallbackScope, MarksItsOwnerWhileItLives) {
  int first = 0;
  int second = 0;
  int third = 0;
  EXPECT_FALSE(CallbackScope::Inside(&first));
  EXPECT_FALSE(CallbackScope::AnyOnThread());
  {
    const CallbackScope outer(&first);
    EXPECT_TRUE(CallbackScope::AnyOnThread());
    EXPECT_TRUE(CallbackScope::Inside(&first));
    EXPECT_FALSE(CallbackScope::Inside(&second));
    // The match is last in the list, so the whole list has to be compared.
    EXPECT_TRUE(CallbackScope::InsideAny({&third, &second, &first}));
    EXPECT_FALSE(CallbackScope::InsideAny({&third, &second}));
    {
      const CallbackScope inner(&second);
      EXPECT_TRUE(CallbackScope::Inside(&first));
      EXPECT_TRUE(CallbackScope::Inside(&second));
      // `first` belongs to the outer scope, so the walk must go past the inner one to find it.
      EXPECT_TRUE(CallbackScope::InsideAny({&third, &first}));
      // Every scope must be one of the owners, the outer one too.
      const void* const both[] = {&second, &first};
      const void* const inner_only[] = {&second, &third};
      EXPECT_TRUE(CallbackScope::OnlyInside(both));
      EXPECT_FALSE(CallbackScope::OnlyInside(inner_only));
      // Another thread is in none of this thread's scopes.
      std::thread([&] {
        EXPECT_FALSE(CallbackScope::AnyOnThread());
        EXPECT_FALSE(CallbackScope::InsideAny({&first, &second}));
      }).join();
    }
    EXPECT_FALSE(CallbackScope::Inside(&second));
  }
  EXPECT_FALSE(CallbackScope::Inside(&first));
  EXPECT_FALSE(CallbackScope::AnyOnThread());
  EXPECT_FALSE(CallbackScope::InsideAny({&first, &second, &third}));
  // Both scopes have ended, so there is no scope left that could break the condition.
  EXPECT_TRUE(CallbackScope::OnlyInside({}));
}

}  // namespace
}  // namespace quendalith
