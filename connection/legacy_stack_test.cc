// The legacy stack's connector.
#include "connection/legacy_stack.h"

#include <gtest/gtest.h>

#include <new>
#include <string>
#include <vector>

#include "foundations/counting_allocator.h"
#include "tests/runtime/wire_message.h"

namespace quendalith {
namespace {

// The client object is the connector's first allocation: when it fails the
// attempt runs out of memory instead of using a null client.
TEST(LegacyStackConnector, ClientThatCannotBeAllocatedIsOutOfMemory) {
  shunt::LegacyClientParameters parameters;
  parameters.transport = shunt::LegacyClientParameters::Transport::kTcp;
  parameters.session_token = "token";
  StackConnector connector =
      LegacyStackConnector("127.0.0.1", 1, parameters,
                           std::make_shared<logging::Logger>(logging::LogsinkConfigs{}),
                           Timeout(1000));
  testing_support::CountingAllocator counting;
  counting.FailNextAllocations(1);
  EXPECT_THROW((void)connector(NetworkStackCallbacks{}), std::bad_alloc);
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

}  // namespace
}  // namespace quendalith
