// The memory bound of a reply, estimated from its wire bytes before it is
// parsed.
#include "login/reply_bounds.h"

#include <gtest/gtest.h>

#include <string>

#include "foundations/testing/counting_allocator.h"
#include "login/platform_services.h"

namespace quendalith::login {
namespace {

namespace locator = pbio_temporary::quendalith::platform::locator;
namespace player_auth = pbio_temporary::quendalith::platform::player_auth;

pbio::lib::ByteSpan Span(const std::string& bytes) {
  return pbio::lib::ByteSpan(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

// `n` copies of one length-delimited field with `body`.
std::string Repeated(std::uint8_t tag, const std::string& body, std::size_t n) {
  std::string one(1, static_cast<char>(tag));
  std::size_t length = body.size();
  do {
    one.push_back(static_cast<char>((length & 0x7f) | (length > 0x7f ? 0x80 : 0)));
    length >>= 7;
  } while (length != 0);
  one += body;
  std::string out;
  out.reserve(one.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += one;
  return out;
}

TEST(ReplyBounds, RefusesRepliesWhoseReadingWouldFarOutgrowThem) {
  const std::string deployment = std::string("\x0a\x06\x12\x04name\x12\x04text\x1a\x03" "asm", 19) +
                                 std::string("\x28\x05\x30\x64", 4);
  const std::string token = std::string("\x0a\x02" "d1\x12\x03one\x1a\x03" "dev\x22\x02t1", 18);
  struct Case {
    const char* name;
    std::string reply;
    const ReplyShape& shape;
    bool refused;
  };
  const Case cases[] = {
      {"a thousand deployments", Repeated(0x0a, deployment, 1000), DeploymentListShape(), false},
      {"a million empty deployments", Repeated(0x0a, "", 1000000), DeploymentListShape(), true},
      {"a hundred thousand deployments", Repeated(0x0a, deployment, 100000),
       DeploymentListShape(), true},
      {"a thousand tokens", Repeated(0x0a, token, 1000), LoginTokensShape(), false},
      {"one token of 8 M empty tags",
       Repeated(0x0a, Repeated(0x1a, "", 8u << 20), 1), LoginTokensShape(), true},
      {"a million empty tokens", Repeated(0x0a, "", 1000000), LoginTokensShape(), true},
      {"long tags", Repeated(0x0a, Repeated(0x1a, std::string(200, 't'), 50000), 1),
       LoginTokensShape(), false},
      {"a flat reply of 4 M empty unknown fields", Repeated(0x7a, "", 4u << 20),
       FlatReplyShape(), true},
      {"a flat reply of one 64 MiB value", Repeated(0x0a, std::string(64u << 20, 'x'), 1),
       FlatReplyShape(), false},
      {"malformed bytes", std::string("\x0a\xff\xff\xff\xff\x0f", 6), LoginTokensShape(), false},
  };
  for (const Case& c : cases) {
    const Result<> checked = CheckReplyBound(Span(c.reply), c.shape);
    EXPECT_EQ(!checked.ok(), c.refused) << c.name;
    if (!checked.ok()) {
      EXPECT_EQ(checked.message().substr(0, 36), "the reply is too large to read: its ") << c.name;
    }
  }
}

// What reading a reply takes, measured through the counting allocator,
// stays within the estimate (so within twice the reply's size and the
// allowance for any reply the bound lets through).
TEST(ReplyBounds, EstimateCoversWhatParsingAndReadingTake) {
  const std::string deployment = std::string("\x0a\x06\x12\x04name\x12\x04text\x1a\x03" "asm", 19);
  const std::string list = Repeated(0x0a, deployment, 20000);
  const std::string tokens =
      Repeated(0x0a, Repeated(0x1a, "", 60000) + std::string("\x0a\x02" "d1", 4), 1);
  {
    testing_support::CountingAllocator counting;
    pbio::lib::PbioRoot<locator::ListDeploymentsResponse> response;
    const auto copy = response->Copy(Span(list));
    counting.ResetPeak();
    const std::int64_t before = counting.outstanding_bytes();
    ASSERT_TRUE(response->MergeFrom(copy).ok());
    std::uint64_t read = 0;
    for (std::uint32_t i = 0; i < response->deployments_size(); ++i) {
      if (auto id = response->deployments(i).deployment_id()) read += id->name().size();
    }
    EXPECT_EQ(read, 4u * 20000);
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
