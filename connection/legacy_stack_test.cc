// The legacy stack's connector.
#include "connection/legacy_stack.h"

#include <gtest/gtest.h>

#include <new>

#include "foundations/testing/counting_allocator.h"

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

}  // namespace
}  // namespace quendalith
