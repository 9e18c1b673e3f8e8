// The memory bound of a reply, estimated from its wire bytes before it is
// parsed.
#include "login/reply_bounds.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "foundations/testing/counting_allocator.h"
#include "login/platform_services.h"
#include "login/testing/replies.h"

namespace quendalith::login {
namespace {

namespace locator = pbio_temporary::quendalith::platform::locator;
namespace player_auth = pbio_temporary::quendalith::platform::player_auth;

// Checks the memory bound on replies in two ways: a table of built replies that must be accepted
// or refused, and a measurement showing that parsing and reading stay within the estimate the
// bound relies on. The replies are raw protobuf bytes, mostly one entry repeated many times, and
// Span lends them to the checker without copying, so the string must outlive the span. The
// measurement matters to the table, because a limit on the estimate limits real memory only while
// the estimate is not too low.
pbio::lib::ByteSpan Span(const std::string& bytes) {
  return pbio::lib::ByteSpan(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

using testing::Repeated;
using testing::TokenOfEmptyTags;

// A deployment as a locator lists it, 61 wire bytes.
std::string RealisticDeployment() { return testing::DeploymentBody(123); }

// For a million empty deployments, the 2,000,000 wire bytes allow 12 times that plus 4 MiB, or
// 28,194,304 bytes. Each entry costs at least 32 for its record and 80 for its message, over
// 112,000,000 in all, so the reply is refused. Malformed bytes pass: the walk stops at a length of
// 4294967295 with nothing behind it, having counted only 112 bytes, and rejecting them is left to
// the parser.
TEST(ReplyBounds, RefusesRepliesWhoseReadingWouldFarOutgrowThem) {
  const std::string deployment = RealisticDeployment();
  // The literal is split after "\x02" and "\x03" because a following d would be read as another
  // hex digit of the escape. The fields take 4, 5, 5 and 4 bytes, 18 in total.
  const std::string token = std::string("\x0a\x02" "d1\x12\x03one\x1a\x03" "dev\x22\x02t1", 18);
  struct Case {
    const char* name;
    // A function rather than a string, so each reply is built only when its turn comes and freed
    // before the next; one of them is 256 MiB.
    std::function<std::string()> reply;
    // The reference stays valid because the shape functions return function-local statics.
    const ReplyShape& shape;
    bool refused;
  };
  const auto repeated = [](std::uint8_t tag, std::string body, std::size_t n) {
    return [tag, body, n] { return Repeated(tag, body, n); };
  };
  const Case cases[] = {
      {"a thousand deployments", repeated(0x0a, deployment, 1000), DeploymentListShape(), false},
      {"twenty thousand deployments", repeated(0x0a, deployment, 20000), DeploymentListShape(),
       false},
      {"a hundred and sixty thousand deployments", repeated(0x0a, deployment, 160000),
       DeploymentListShape(), false},
      {"a million deployments", repeated(0x0a, deployment, 1000000), DeploymentListShape(),
       false},
      {"a million empty deployments", repeated(0x0a, "", 1000000), DeploymentListShape(), true},
      {"a thousand tokens", repeated(0x0a, token, 1000), LoginTokensShape(), false},
      {"one token of 8 M empty tags", [] { return TokenOfEmptyTags(16u << 20); },
       LoginTokensShape(), true},
      {"empty tags up to the response cap", [] { return TokenOfEmptyTags(256u << 20); },
       LoginTokensShape(), true},
      {"a million empty tokens", repeated(0x0a, "", 1000000), LoginTokensShape(), true},
      {"long tags", repeated(0x0a, Repeated(0x1a, std::string(200, 't'), 50000), 1),
       LoginTokensShape(), false},
      {"a flat reply of 4 M empty unknown fields", repeated(0x7a, "", 4u << 20),
       FlatReplyShape(), true},
      {"a flat reply of one 64 MiB value", repeated(0x0a, std::string(64u << 20, 'x'), 1),
       FlatReplyShape(), false},
      {"malformed bytes", [] { return std::string("\x0a\xff\xff\xff\xff\x0f", 6); },
       LoginTokensShape(), false},
  };
  for (const Case& c : cases) {
    const std::string reply = c.reply();
    const Result<> checked = CheckReplyBound(Span(reply), c.shape);
    EXPECT_EQ(!checked.ok(), c.refused) << c.name;
    if (!checked.ok()) {
      // These 36 characters end just before the first number, so the check does not depend on the
      // sizes.
      EXPECT_EQ(checked.message().substr(0, 36), "the reply is too large to read: its ") << c.name;
    }
  }
}

// What reading a reply takes, measured through the counting allocator,
// stays within the estimate (so within the bound for any reply the bound
// lets through).
TEST(ReplyBounds, EstimateCoversWhatParsingAndReadingTake) {
  const std::string deployment = RealisticDeployment();
  const std::string list = Repeated(0x0a, deployment, 20000);
  // One token entry with 60000 empty tags followed by a two-byte text in field 1, so almost all
  // the cost lies in records and kept texts.
  const std::string tokens =
      Repeated(0x0a, Repeated(0x1a, "", 60000) + std::string("\x0a\x02" "d1", 4), 1);
  {
    testing_support::CountingAllocator counting;
    pbio::lib::PbioRoot<locator::ListDeploymentsResponse> response;
    // Copied before the peak is reset, because the estimate leaves out the wire bytes themselves.
    const auto copy = response->Copy(Span(list));
    counting.ResetPeak();
    const std::int64_t before = counting.outstanding_bytes();
    ASSERT_TRUE(response->MergeFrom(copy).ok());
    // Parsing the list is not the whole cost: the loop also opens each deployment and its id,
    // which the shape counts as messages. The sum proves they were read, at 17 name bytes for each
    // of 20000 entries.
    std::uint64_t read = 0;
    for (std::uint32_t i = 0; i < response->deployments_size(); ++i) {
      if (auto id = response->deployments(i).deployment_id()) read += id->name().size();
    }
    EXPECT_EQ(read, 17u * 20000);
    // The peak is taken relative to what was outstanding before parsing, so the root and the
    // copied input do not count against the estimate.
    EXPECT_LE(static_cast<std::uint64_t>(counting.peak_bytes() - before),
              ReplyReadingBytes(Span(list), DeploymentListShape()));
  }
  {
    testing_support::CountingAllocator counting;
    pbio::lib::PbioRoot<player_auth::CreateLoginTokensResponse> response;
    const auto copy = response->Copy(Span(tokens));
    counting.ResetPeak();
    const std::int64_t before = counting.outstanding_bytes();
    ASSERT_TRUE(response->MergeFrom(copy).ok());
    EXPECT_EQ(response->login_token_details(0).tags_size(), 60000u);
    EXPECT_LE(static_cast<std::uint64_t>(counting.peak_bytes() - before),
              ReplyReadingBytes(Span(tokens), LoginTokensShape()));
  }
}

}  // namespace
}  // namespace quendalith::login
