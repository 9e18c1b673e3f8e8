/*
 * Exercises results as errors travel up through layers, then two smaller helpers. Fails supplies a
 * failed result with a known code, and the tests forward or convert it and check that the code and
 * message arrive as expected. The last tests cover string formatting and a class whose public
 * constructor demands a token.
 */
#include "foundations/result.h"

#include <gtest/gtest.h>

#include "foundations/isprintf.h"
#include "foundations/passkey.h"
#include "foundations/qsl_memory.h"

namespace quendalith {
namespace {

// Neither enum has an enumerator equal to 0, so a code left value-initialized matches none of
// them.
enum class LowCode { kA = 1, kB = 2 };
enum class HighCode { kX = 10, kY = 20 };

// The ErrorT<LowCode> from MakeError converts implicitly into the failed result.
Result<int, LowCode> Fails(std::string_view message) { return MakeError(LowCode::kB, message); }

TEST(Result, ValueAndErrorAreExclusive) {
  Result<int, LowCode> ok = 5;
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.value(), 5);
  auto bad = Fails("boom");
  EXPECT_TRUE(bad.has_error());
  EXPECT_EQ(bad.error().code, LowCode::kB);
  EXPECT_EQ(bad.error().message, "boom");
}

TEST(Result, PlaceholderResultCarriesOnlyAMessage) {
  // Default construction exists only when T is the placeholder; it stores one, so ok() holds.
  Result<> success;
  EXPECT_TRUE(success.ok());
  Result<> failure = MakeError("only text");
  EXPECT_TRUE(failure.has_error());
  EXPECT_EQ(failure.message(), "only text");
}

struct PrefixCase {
  const char* context;
  const char* message;
  const char* expected;
};

TEST(Result, ForwardErrorPrefixesContext) {
  // An empty context leaves the message alone, while an empty message still gets the separator.
  const PrefixCase cases[] = {
      {"", "inner", "inner"},
      {"outer", "inner", "outer: inner"},
      {"outer", "", "outer: "},
  };
  for (const auto& c : cases) {
    auto bad = Fails(c.message);
    ErrorT<LowCode> forwarded = bad.forward_error(c.context);
    EXPECT_EQ(forwarded.code, LowCode::kB);
    EXPECT_EQ(forwarded.message, c.expected) << c.context << "|" << c.message;
    EXPECT_EQ(bad.error().message, c.message);  // the source is unchanged
  }
}

TEST(Result, ThreeLayersReadOutermostFirst) {
  Result<int, LowCode> inner = Fails("socket closed");
  Result<int, LowCode> middle = inner.forward_error("read failed");
  // HighCode::kX cannot be called with a LowCode, which selects the overload taking a replacement
  // code.
  Result<int, HighCode> outer = middle.convert_error(HighCode::kX, "connection lost");
  EXPECT_EQ(outer.error().code, HighCode::kX);
  EXPECT_EQ(outer.error().message, "connection lost: read failed: socket closed");
}

TEST(Result, ConvertErrorMapsCodeExactlyOnce) {
  int calls = 0;
  auto bad = Fails("x");
  // A callable selects the mapping overload; kB must come out as kY.
  ErrorT<HighCode> converted = bad.convert_error(
      [&](LowCode c) {
        ++calls;
        return c == LowCode::kB ? HighCode::kY : HighCode::kX;
      },
      "ctx");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(converted.code, HighCode::kY);
  EXPECT_EQ(converted.message, "ctx: x");
}

TEST(Isprintf, FormatsIntoLibraryString) {
  EXPECT_EQ(qsl::isprintf("%s-%d", "ab", 42), "ab-42");
  EXPECT_EQ(qsl::isprintf("%s", ""), "");
  // Zero padding to width 500 gives 499 zeros and the 7.
  qsl::string long_text = qsl::isprintf("%0500d", 7);
  EXPECT_EQ(long_text.size(), 500u);
  EXPECT_EQ(long_text.back(), '7');
}

class Guarded : public passkey_enabled<Guarded> {
 public:
  Guarded(key_type, int v) : v_(v) {}
  static Guarded Create(int v) { return Guarded(passkey_v, v); }
  // The point of the token: the standard helpers may construct for us.
  static std::shared_ptr<Guarded> CreateShared(int v) {
    // The constructor is public because make_shared calls it from outside the class; the token is
    // what restricts callers.
    return qsl::make_shared<Guarded>(passkey_v, v);
  }
  static qsl::unique_ptr<Guarded> CreateUnique(int v) {
    return qsl::make_unique<Guarded>(passkey_v, v);
  }
  int v() const { return v_; }

 private:
  int v_;
};

TEST(Passkey, FactoryCanConstruct) {
  EXPECT_EQ(Guarded::Create(4).v(), 4);
  EXPECT_EQ(Guarded::CreateShared(5)->v(), 5);
  EXPECT_EQ(Guarded::CreateUnique(6)->v(), 6);
  // The trait judges from a context unrelated to Guarded, where no token may be made from nothing.
  static_assert(!std::is_default_constructible_v<passkey<passkey_enabled<Guarded>>>);
}

}  // namespace
}  // namespace quendalith
