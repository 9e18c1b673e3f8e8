// The legacy stack's connector.
#include "connection/legacy_stack.h"

#include <gtest/gtest.h>

#include <new>
#include <optional>
#include <string>
#include <vector>

#include "foundations/testing/counting_allocator.h"
#include "tests/runtime/wire_message.h"

namespace quendalith {
namespace {

// The client object is the connector's first allocation and its state the
// second: when either fails the attempt runs out of memory instead of
// using a null one.
TEST(LegacyStackConnector, ClientThatCannotBeAllocatedIsOutOfMemory) {
  shunt::LegacyClient::Parameters parameters;
  parameters.transport_type = 2;  // TCP
  const std::string_view token = "token";
  parameters.session_token = reinterpret_cast<const std::uint8_t*>(token.data());
  parameters.session_token_length = token.size();
  StackConnector connector =
      LegacyStackConnector("127.0.0.1", 1, parameters,
                           std::make_shared<logging::Logger>(logging::LogsinkConfigs{}),
                           Timeout(1000));
  for (const std::int64_t refused : {1, 2}) {
    SCOPED_TRACE(refused);
    testing_support::CountingAllocator counting;
    counting.FailAllocationNumber(refused);
    EXPECT_THROW((void)connector(NetworkStackCallbacks{}), std::bad_alloc);
    EXPECT_EQ(counting.failures(), 1);
  }
}

using testing::WireMessage;

// The bridge's first message gives the worker's id, flags and layers.
TEST(ParseLegacyInitialConfiguration, ReadsIdFlagsAndLayers) {
  const auto bytes =
      WireMessage()
          .Message(13, WireMessage()
                           .Message(2, WireMessage().Bytes(1, "mode").Bytes(2, "test"))
                           .Bytes(3, "legacy-worker")
                           .Message(4, WireMessage().Bytes(1, "physics").Bytes(1, "audio")))
          .bytes();
  auto configuration = ParseLegacyInitialConfiguration(bytes);
  ASSERT_TRUE(configuration.ok()) << configuration.message();
  EXPECT_EQ(configuration->worker_id, "legacy-worker");
  ASSERT_EQ(configuration->worker_flags.size(), 1u);
  EXPECT_EQ(configuration->worker_flags.at("mode"), "test");
  ASSERT_EQ(configuration->worker_layers.size(), 2u);
  EXPECT_EQ(configuration->worker_layers[0], "physics");
  EXPECT_EQ(configuration->worker_layers[1], "audio");
}

// Anything else is refused with one text, also when the damage sits in a
// part read only after the envelope was accepted.
TEST(ParseLegacyInitialConfiguration, RefusesAnUnusableFirstMessage) {
  const std::vector<std::uint8_t> cut_field{0x0A, 0x05, 'a'};  // field 1, 5 bytes, 1 there
  const std::string cut(cut_field.begin(), cut_field.end());
  const struct {
    const char* name;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {"not a message", {0xFF}},
      {"a ping, no configuration", WireMessage().Message(1, WireMessage().Varint(1, 5)).bytes()},
      {"a cut-short flag",
       WireMessage().Message(13, WireMessage().Bytes(2, cut).Bytes(3, "w")).bytes()},
      {"a cut-short attribute set",
       WireMessage().Message(13, WireMessage().Bytes(3, "w").Bytes(4, cut)).bytes()},
      // Field 6 holds a tag of wire type 6: the session refuses it.
      {"a malformed diff setting",
       {0x6a, 0x0a, 0x1a, 0x02, 'w', '7', 0x32, 0x02, 0x2e, 0x04, 0x08, 0x37, 0x10, 0x03}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto configuration = ParseLegacyInitialConfiguration(c.bytes);
    ASSERT_FALSE(configuration.ok());
    EXPECT_EQ(configuration.error().code, shunt::ErrorCode::PAYLOAD);
    EXPECT_EQ(std::string(configuration.message()),
              "failed to parse initial configuration received on client");
  }
}

// Out of memory, at any one allocation or at all of them, the parse fails
// as a whole (std::bad_alloc, which ends the connection attempt, or the
// parse error): never a configuration with parts missing.
TEST(ParseLegacyInitialConfiguration, MemoryExhaustedFailsTheWholeParse) {
  const auto bytes = WireMessage()
                         .Message(13, WireMessage()
                                          .Message(2, WireMessage().Bytes(1, "mode").Bytes(2, "x"))
                                          .Bytes(3, "legacy-worker"))
                         .bytes();
  // 0: every allocation fails; n: the n-th fails, until a parse sees none.
  std::int64_t allocations = -1;
  for (std::int64_t n = 0; n < 1000 && allocations < 0; ++n) {
    SCOPED_TRACE(n);
    testing_support::CountingAllocator counting;
    counting.FailEveryOrNumber(n);
    std::optional<Result<shunt::WorkerConfiguration, shunt::ErrorCode>> parsed;
    try {
      parsed.emplace(ParseLegacyInitialConfiguration(bytes));
    } catch (const std::bad_alloc&) {
    }
    const bool any_failed = counting.failures() > 0;
    counting.FailNextAllocations(0);
    if (parsed.has_value() && parsed->ok()) {
      EXPECT_FALSE(any_failed);
      EXPECT_EQ((*parsed)->worker_id, "legacy-worker");
      EXPECT_EQ((*parsed)->worker_flags.size(), 1u);
    } else if (parsed.has_value()) {
      EXPECT_EQ(std::string(parsed->message()),
                "failed to parse initial configuration received on client");
    }
    if (!any_failed) {
      EXPECT_TRUE(parsed.has_value() && parsed->ok());
      allocations = counting.allocations();
    }
  }
  EXPECT_GT(allocations, 1) << "the parse allocates: each of those was failed once";
}

}  // namespace
}  // namespace quendalith
