// Locator parameters and the locator's refusals that need no network.
#include "connection/locator.h"

#include <gtest/gtest.h>

#include <cstring>

#include "connection/connection_parameters.h"

namespace quendalith {
namespace {

using namespace worker::c;  // NOLINT: the API under test

// Checks that sanitising zeroed parameters fills in the log prefix, file count and file size while
// leaving the project null and insecure at 0, and that the exported calls answer null arguments
// with null or a plain return.
TEST(LocatorParameters, SanitisingFillsOnlyTheLoggingFallbacks) {
  Worker_LocatorParameters zero{};
  const auto s = SanitizeLocatorParameters(zero);
  EXPECT_STREQ(s.protocol_logging.log_prefix, "locator-log-");
  EXPECT_EQ(s.protocol_logging.max_log_files, 10u);
  EXPECT_EQ(s.protocol_logging.max_log_file_size_bytes, 1048576u);
  EXPECT_EQ(s.project, nullptr);
  EXPECT_EQ(s.insecure, 0);

  Worker_LocatorParameters given{};
  given.project = "p";
  given.credential_kind = 3;
  given.insecure = 1;
  given.protocol_logging = {"mine-", 3, 77};
  given.enable_protocol_logging = 1;
  const auto kept = SanitizeLocatorParameters(given);
  // Compares the whole struct, so a change to any field fails here. Pointers compare by address:
  // log_prefix must stay the caller's pointer, not become a copy of its text.
  EXPECT_EQ(std::memcmp(&kept, &given, sizeof given), 0);
}

TEST(LocatorParameters, NullTextsAreRefused) {
  Worker_LocatorParameters parameters{};
  EXPECT_EQ(Worker_Locator_Create(nullptr, 1, &parameters), nullptr);
  EXPECT_EQ(Worker_Locator_Create("127.0.0.1", 1, nullptr), nullptr);
  EXPECT_EQ(Worker_Locator_GetDeploymentListAsync(nullptr), nullptr);
  EXPECT_EQ(Worker_Locator_ConnectAsync(nullptr, nullptr), nullptr);
  // These two return nothing, so the check is that null does not crash.
  Worker_Locator_Destroy(nullptr);
  Worker_DeploymentListFuture_Destroy(nullptr);
}

}  // namespace
}  // namespace quendalith
