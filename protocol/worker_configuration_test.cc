// The worker configuration update: flags, identity, world extents and the
// component diff settings map.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/gen/worker_configuration.pbio.h"
#include "protocol/testing/message.h"

namespace {

using namespace ::quendalith::protocol::testing;  // NOLINT: the shared test helpers

// Checks the worker configuration update, above all its component diff settings, a map sent as
// repeated entries in field 6; Entry wraps a key (field 1) and value (field 2) into one such
// entry. The table reads the same bytes in three ways: entry by entry, as a merged map and as
// JSON. Malformed entries are reported by the first and last but left out of the map. The other
// tests cover absent scalars, worker flags, world extents and an unknown field in a point.
std::string Entry(const std::string& content) { return LengthField(6, content); }

TEST(UpdateWorkerConfiguration, DiffSettingsMapReadsEntriesAndReportsMalformedOnes) {
  // Expected result of reading one entry by index. Key and value are compared only when ok is true
  // and error only when it is false, so the zeros in failing rows are fillers.
  struct Read {
    bool ok;
    std::uint32_t key;
    std::int32_t value;
    const char* error;
  };
  struct Case {
    const char* name;
    std::string wire;
    std::vector<Read> entries;
    // Well-formed entries only, one per key with the last value; it can be shorter than entries.
    std::vector<std::pair<std::uint32_t, std::int32_t>> as_map;
    const char* json;
  };
  // In the mixed case key 7 appears at indexes 0 and 2 with values 2 and 4, so the map holds 7 =
  // 4. Indexes 1 and 3 lack a part and are listed in _malformed_entries; the index counts all
  // entries, good ones included. An entry with neither part is reported as missing its key. In the
  // negative case the value is sent as 64 one bits and reads as -1, while key 4294967295 stays
  // unsigned.
  const Case cases[] = {
      {"later entry with the same key wins",
       Entry(VarintField(1, 5) + VarintField(2, 2)) + Entry(VarintField(1, 5) + VarintField(2, 3)),
       {{true, 5, 2, ""}, {true, 5, 3, ""}},
       {{5, 3}},
       R"({"component_diff_settings":{"5":3}})"},
      {"key without value", Entry(VarintField(1, 5)),
       {{false, 0, 0, "Entry is missing the value field"}},
       {},
       R"({"component_diff_settings":{"_malformed_entries":[{"index":0,"key":"5"}]}})"},
      {"well-formed and malformed mixed",
       Entry(VarintField(1, 7) + VarintField(2, 2)) + Entry(VarintField(2, 3)) +
           Entry(VarintField(1, 7) + VarintField(2, 4)) + Entry(VarintField(1, 9)),
       {{true, 7, 2, ""},
        {false, 0, 0, "Entry is missing the key field"},
        {true, 7, 4, ""},
        {false, 0, 0, "Entry is missing the value field"}},
       {{7, 4}},
       R"({"component_diff_settings":{"7":4,"_malformed_entries":[{"index":1,"value":3},{"index":3,"key":"9"}]}})"},
      {"an entry's last key and last value count",
       Entry(VarintField(1, 1) + VarintField(2, 4) + VarintField(1, 5) + VarintField(2, 2)),
       {{true, 5, 2, ""}},
       {{5, 2}},
       R"({"component_diff_settings":{"5":2}})"},
      {"a negative format stays signed", Entry(VarintField(1, 4294967295u) + VarintField(2, ~std::uint64_t{0})),
       {{true, 4294967295u, -1, ""}},
       {{4294967295u, -1}},
       R"({"component_diff_settings":{"4294967295":-1}})"},
      {"empty entry lacks its key", Entry(""),
       {{false, 0, 0, "Entry is missing the key field"}},
       {},
       R"({"component_diff_settings":{"_malformed_entries":[{"index":0}]}})"},
      {"no entries", "", {}, {}, "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed<proto::UpdateWorkerConfiguration> parsed(c.wire);
    // The size counts raw entries, with duplicates and malformed ones. It is asserted so that the
    // loop below asks only for indexes that exist.
    ASSERT_EQ(parsed->component_diff_settings_size(), c.entries.size());
    for (std::uint32_t i = 0; i < c.entries.size(); ++i) {
      auto entry = parsed->component_diff_settings_at_index(i);
      ASSERT_EQ(entry.ok(), c.entries[i].ok) << "entry " << i;
      if (entry.ok()) {
        EXPECT_EQ(entry.value().first, c.entries[i].key);
        EXPECT_EQ(entry.value().second, c.entries[i].value);
      } else {
        EXPECT_EQ(entry.message(), c.entries[i].error);
      }
    }
    auto map = parsed->component_diff_settings_as_map();
    // Comparing sizes as well as looking up each expected key catches extra keys, such as one left
    // by a malformed entry.
    EXPECT_EQ(map.size(), c.as_map.size());
    for (const auto& [key, value] : c.as_map) {
      // A missing key ends the test here, before the lookup with at.
      ASSERT_TRUE(map.contains(key));
      EXPECT_EQ(map.at(key), static_cast<runtime::ComponentDiff_Format>(value));
    }
    EXPECT_EQ(Debug(*parsed), c.json);
  }
}

TEST(UpdateWorkerConfiguration, AppendedSettingsKeepTheirOrderAndClearRemovesThemAll) {
  PbioRoot<proto::UpdateWorkerConfiguration> root;
  // Key 60 is appended before 54 on purpose: in ascending key order the two indexed checks below
  // would fail.
  root->component_diff_settings_append(60, runtime::ComponentDiff_Format_HEURISTIC_V1);
  root->component_diff_settings_append(54, runtime::ComponentDiff_Format_BINARY_V1);
  auto parsed = RoundTrip(*root);
  ASSERT_EQ(parsed->component_diff_settings_size(), 2u);
  EXPECT_EQ(parsed->component_diff_settings_at_index(0).value(),
            std::make_pair(60u, runtime::ComponentDiff_Format_HEURISTIC_V1));
  EXPECT_EQ(parsed->component_diff_settings_at_index(1).value(),
            std::make_pair(54u, runtime::ComponentDiff_Format_BINARY_V1));
  root->clear_component_diff_settings();
  EXPECT_EQ(root->component_diff_settings_size(), 0u);
  // Empty output shows that both entries are really gone, not merely hidden from the size getter.
  EXPECT_EQ(Serialized(*root), "");
}

TEST(UpdateWorkerConfiguration, AbsentScalarsReadAsZero) {
  PbioRoot<proto::UpdateWorkerConfiguration> root;
  EXPECT_FALSE(root->is_complete_list());
  EXPECT_FALSE(root->has_is_complete_list());
  // An absent format reads as the UNRECOGNISED enumerator, so this value alone does not prove that
  // one was sent.
  EXPECT_EQ(root->component_diff_default(), runtime::ComponentDiff_Format_UNRECOGNISED);
  EXPECT_FALSE(root->has_worker_id());
  EXPECT_FALSE(root->has_attribute_set());
  EXPECT_TRUE(root->worker_flag().empty());
}

TEST(UpdateWorkerConfiguration, FlagsReadInOrderAndDeletedFlagsKeepTheirValue) {
  PbioRoot<proto::UpdateWorkerConfiguration> root;
  root->set_is_complete_list(true);
  auto flag = root->append_worker_flag();
  flag.set_name("speed");
  flag.set_value("fast");
  // Assigning to flag makes it refer to the second entry and leaves the first untouched: flags[0]
  // still reads "speed" below.
  flag = root->append_worker_flag();
  flag.set_name("gone");
  flag.set_value("old");
  // Marking a flag as deleted sets one more field; its name and value stay and are sent along.
  flag.set_is_deleted(true);
  root->set_worker_id("w");
  root->set_worker_entity_id(-1);
  root->set_component_diff_default(runtime::ComponentDiff_Format_QUEUE_V1);

  auto parsed = RoundTrip(*root);
  auto flags = parsed->worker_flag();
  ASSERT_EQ(flags.size(), 2u);
  EXPECT_EQ(flags[0].name(), "speed");
  // Never set on the first flag, so it reads as false and has no key in the JSON, while the second
  // renders it as true.
  EXPECT_FALSE(flags[0].is_deleted());
  EXPECT_EQ(flags[1].name(), "gone");
  EXPECT_EQ(flags[1].value(), "old");
  EXPECT_TRUE(flags[1].is_deleted());
  EXPECT_EQ(parsed->component_diff_default(), runtime::ComponentDiff_Format_QUEUE_V1);
  // Formats render as numbers, QUEUE_V1 as 3. The raw pieces join into one string, so each has to
  // end exactly where the next begins.
  EXPECT_EQ(Debug(*parsed),
            R"({"component_diff_default":3,"is_complete_list":true,"worker_entity_id":-1,)"
            R"("worker_flag":[{"name":"speed","value":"fast"},{"is_deleted":true,"name":"gone","value":"old"}],)"
            R"("worker_id":"w"})");
}

TEST(WorldExtents, RendersRectanglesAndPoints) {
  PbioRoot<proto::WorldExtents> root;
  auto extent = root->append_extents();
  auto corner = extent.add_bottom_left();
  corner.set_x(-1.5);
  corner.set_z(2.0);
  // A rectangle without corners keeps its place in the list and renders as null.
  root->append_extents();
  // The bounding box is a single member, not a list, and only one of its corners is given; the
  // other is left out of the JSON.
  root->add_bounding_box().add_top_right().set_x(3.0);
  EXPECT_EQ(Debug(*RoundTrip(*root)),
            R"({"bounding_box":{"top_right":{"x":3.0}},"extents":[{"bottom_left":{"x":-1.5,"z":2.0}},null]})");
}

TEST(Point, ThirdFieldIsUnknown) {
  // The bytes are 18 04. The number is kept although Point does not declare it, and it renders
  // under "3".
  Parsed<proto::Point> parsed(VarintField(3, 4));
  EXPECT_EQ(parsed->UnknownFieldIds(), (FieldIds{3}));
  EXPECT_EQ(Debug(*parsed), R"({"3":4})");
}

}  // namespace
