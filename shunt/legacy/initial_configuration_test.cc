#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "shunt/legacy/connection.h"

namespace quendalith::shunt::legacy {
namespace {

// Regression: the configuration's nested records were parsed by the reads
// without a check, so a delta-settings entry that did not parse read as
// the fields before its fault (none: component 0 with the default format).
TEST(LegacyInitialConfiguration, MalformedNestedRecordIsRefused) {
  // ToWorker{configuration_update: {component_diff_default: 2,
  // component_diff_settings: [entry]}}, the entry holding a bad tag
  // (field 1, wire type 6).
  const std::vector<std::uint8_t> bad = {0x6a, 0x06, 0x38, 0x02, 0x32, 0x02, 0x0e, 0x00};
  auto parsed = ParseInitialConfiguration(bad);
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(parsed.error().code, ErrorCode::PAYLOAD);
  EXPECT_EQ(std::string(parsed.message()),
            "couldn't parse ToWorker message: encountered invalid wire type while reading object");

  // The same entry well formed (component 54, format 2) is read.
  const std::vector<std::uint8_t> good = {0x6a, 0x08, 0x38, 0x02, 0x32, 0x04,
                                          0x08, 0x36, 0x10, 0x02};
  auto read = ParseInitialConfiguration(good);
  ASSERT_TRUE(read.ok()) << read.message();
  EXPECT_EQ(read->component_settings.size(), 1u);
  EXPECT_EQ(read->component_settings.count(54), 1u);
}

}  // namespace
}  // namespace quendalith::shunt::legacy
