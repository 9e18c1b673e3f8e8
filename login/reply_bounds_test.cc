// The memory bound of a reply, estimated from its wire bytes before it is
// parsed.
#include "login/reply_bounds.h"

#include <gtest/gtest.h>

#include <functional>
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

// A deployment as a locator lists it, 61 wire bytes: its id's name, a
// description, the assembly and three counts.
std::string RealisticDeployment() {
  return Repeated(0x0a, Repeated(0x12, "deployment_000123", 1), 1) +
         Repeated(0x12, "physics world 123", 1) + Repeated(0x1a, "assembly_v12", 1) +
         std::string("\x20\x03\x28\x2a\x30\xe8\x07", 7);
}

// One token whose tags are empty, `bytes` long on the wire, built in place
// (replies near the response cap are large).
std::string TokenOfEmptyTags(std::size_t bytes) {
  const std::size_t body = (bytes - 6) & ~std::size_t{1};
  std::string out("\x0a", 1);
  for (std::size_t length = body; length != 0; length >>= 7) {
    out.push_back(static_cast<char>((length & 0x7f) | (length > 0x7f ? 0x80 : 0)));
  }
  const std::size_t end = out.size() + body;
  out.reserve(end);
  while (out.size() < end) out.append("\x1a\x00", 2);
  return out;
}

TEST(ReplyBounds, RefusesRepliesWhoseReadingWouldFarOutgrowThem) {
  const std::string deployment = RealisticDeployment();
  const std::string token = std::string("\x0a\x02" "d1\x12\x03one\x1a\x03" "dev\x22\x02t1", 18);
  struct Case {
    const char* name;
    std::function<std::string()> reply;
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
    EXPECT_EQ(read, 17u * 20000);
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
