#include "pipeline/global_data.h"

#include <gtest/gtest.h>

#include "pipeline/testing/pipeline.h"

namespace quendalith::message_pipeline {
namespace {

using namespace worker::c;         // NOLINT: the C API under test
using namespace pipeline_testing;  // NOLINT: shared test helpers

int QueuedErrors(Logger& logger, std::string* last) {
  int n = 0;
  LoggerMessage message;
  while (logger.Pop(message)) {
    ++n;
    *last = std::string(message.message);
  }
  return n;
}

TEST(GlobalData, UnknownComponentIsReportedOncePerId) {
  GlobalData state;
  Logger logger(SilentLogger(), 16);
  CallbackCounts counts;
  state.RegisterComponentVtable(CountingVtable(54, &counts));
  EXPECT_NE(state.LookupComponentVtable(54, logger), nullptr);
  std::string last;
  EXPECT_EQ(state.LookupComponentVtable(99, logger), nullptr);
  EXPECT_EQ(state.LookupComponentVtable(99, logger), nullptr);
  EXPECT_EQ(QueuedErrors(logger, &last), 1);
  EXPECT_EQ(last,
            "Encountered unknown component ID 99. This will be reported once only for each "
            "component ID.");
  EXPECT_EQ(state.LookupComponentVtable(100, logger), nullptr);
  EXPECT_EQ(QueuedErrors(logger, &last), 1);
}

TEST(GlobalData, DefaultVtableServesUnknownIdsSilently) {
  GlobalData state;
  Logger logger(SilentLogger(), 16);
  CallbackCounts counts;
  state.RegisterComponentVtable(CountingVtable(0, &counts));
  const Worker_ComponentVtable* found = state.LookupComponentVtable(1234, logger);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->component_id, 0u);
  std::string last;
  EXPECT_EQ(QueuedErrors(logger, &last), 0);
}

TEST(GlobalData, AuthorityQueriesInsertNothingAndRemovalForgets) {
  GlobalData state;
  EXPECT_EQ(state.GetAuthority(1, 54), WORKER_AUTHORITY_NOT_AUTHORITATIVE);
  EXPECT_FALSE(state.HasEntity(1));
  EXPECT_EQ(state.ReadAuthority(1, 54), WORKER_AUTHORITY_NOT_AUTHORITATIVE);
  EXPECT_TRUE(state.HasEntity(1));
  state.SetAuthority(1, 55, WORKER_AUTHORITY_AUTHORITY_LOSS_IMMINENT);
  EXPECT_EQ(state.GetAuthority(1, 55), WORKER_AUTHORITY_AUTHORITY_LOSS_IMMINENT);
  state.RemoveComponentAuthority(1, 55);
  EXPECT_EQ(state.GetAuthority(1, 55), WORKER_AUTHORITY_NOT_AUTHORITATIVE);
  EXPECT_TRUE(state.HasEntity(1));
  state.SetAuthority(1, 56, WORKER_AUTHORITY_AUTHORITATIVE);
  const auto removed = state.RemoveEntityAuthority(1);
  ASSERT_EQ(removed.size(), 2u);
  EXPECT_EQ(removed[0].first, 54u);
  EXPECT_EQ(removed[1].first, 56u);
  EXPECT_EQ(removed[1].second, WORKER_AUTHORITY_AUTHORITATIVE);
  EXPECT_EQ(state.GetAuthority(1, 56), WORKER_AUTHORITY_NOT_AUTHORITATIVE);
}

TEST(GlobalData, FlagsAreReadUnderTheirMutex) {
  GlobalData state;
  state.UpdateFlags([](FlagMap& flags) { flags.emplace("speed", "fast"); });
  EXPECT_EQ(state.GetWorkerFlag("speed"), std::optional<qsl::string>("fast"));
  EXPECT_EQ(state.GetWorkerFlag("other"), std::nullopt);
}

TEST(GlobalData, IdentityRecordPointsAtItsOwnTexts) {
  GlobalData state;
  const std::string_view attributes[] = {"physics", "ai"};
  state.SetWorkerIdentity("worker-1", attributes);
  EXPECT_EQ(state.worker_id(), "worker-1");
  ASSERT_EQ(state.worker_attributes().attribute_count, 2u);
  EXPECT_STREQ(state.worker_attributes().attributes[1], "ai");
}

}  // namespace
}  // namespace quendalith::message_pipeline
