// The coordinates, entity id, worker attribute, entity state, component
// snapshot/update and component interest messages.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "schema_object/testing/pbio.h"

#include "protocol/gen/component.pbio.h"
#include "protocol/gen/coordinates.pbio.h"
#include "protocol/gen/entity_id.pbio.h"
#include "protocol/gen/entity_state.pbio.h"
#include "protocol/gen/interest.pbio.h"

namespace {

using ::quendalith::pbio::lib::ByteSpan;
using ::quendalith::pbio::lib::Json;
using ::quendalith::pbio::lib::PbioRoot;
using Bytes = std::vector<std::uint8_t>;
namespace common = ::pbio_temporary::quendalith::fabric::common;
namespace runtime = ::pbio_temporary::quendalith::platform::runtime;
namespace protocol = ::pbio_temporary::quendalith::protocol;
namespace schema = ::pbio_temporary::schema::quendalith;

using ::pbio::testing::FromHex;

// Returns a copy of the serialised bytes as a vector, ready to compare with FromHex.
Bytes Serialized(const ::quendalith::pbio::lib::PbioProtoBase& message) {
  auto bytes = message.Serialize();
  EXPECT_TRUE(bytes.ok());
  return Bytes(bytes->begin(), bytes->end());
}

// Holds a message together with the bytes it was parsed from. The order of the members matters:
// wire is built before root and destroyed after it, so spans that the message keeps into the input
// stay valid for its whole life.
template <typename M>
struct Parsed {
  explicit Parsed(Bytes bytes) : wire(std::move(bytes)) {
    EXPECT_TRUE(root->MergeFrom(ByteSpan(wire)).ok());
  }
  Bytes wire;
  PbioRoot<M> root;
};

template <typename M>
std::string Debug(const M& message) {
  return std::string(message.DebugString());
}

TEST(Coordinates, SettersReplaceAndJsonShowsPresentFieldsOnly) {
  PbioRoot<common::Coordinates> root;
  root->set_y(1.5);
  EXPECT_EQ(Debug(*root), R"({"y":1.5})");
  root->set_x(1.0);
  root->set_x(-2.0);
  // Counts the raw values in field 1: the second set_x replaced the first, where a plain append
  // would leave two and still read as -2.0.
  EXPECT_EQ(Pbio_GetDoubleCount(root->GetPbioObject(), 1), 1u);
  EXPECT_EQ(root->x(), -2.0);
  root->set_z(0.0);
  EXPECT_EQ(Debug(*root), R"({"x":-2.0,"y":1.5,"z":0.0})");
  // y was set first, yet the fields are written in order of their numbers: tags 09, 11 and 19 are
  // fields 1, 2 and 3 as 64-bit values. The doubles are little-endian, so -2.0 ends in c0, and z
  // is written although it is zero.
  EXPECT_EQ(Serialized(*root), FromHex("09 00 00 00 00 00 00 00 c0 11 00 00 00 00 00 00 f8 3f "
                                       "19 00 00 00 00 00 00 00 00"));
}

TEST(Coordinates, UnknownFieldIsListedAndRendered) {
  // Tag 20 is field 4 as a varint, one past the x, y and z that the message declares.
  Parsed<common::Coordinates> parsed(FromHex("20 05"));
  EXPECT_EQ(parsed.root->UnknownFieldIds(), (::quendalith::qsl::vector<std::uint32_t>{4}));
  EXPECT_EQ(Debug(*parsed.root), R"({"4":5})");
}

TEST(EntityId, LastValueWinsAndEmptyRendersNothing) {
  // The second id is a ten-byte varint with all 64 bits set, which reads as -1 in a signed field.
  Parsed<runtime::EntityId> twice(FromHex("08 01 08 ff ff ff ff ff ff ff ff ff 01"));
  EXPECT_EQ(twice.root->id(), -1);
  EXPECT_EQ(Debug(*twice.root), R"({"id":-1})");

  PbioRoot<runtime::EntityId> empty;
  EXPECT_EQ(empty->id(), 0);
  Json fresh;
  // An empty message leaves the target as it finds it: a fresh value stays null, and an object
  // that already has keys keeps them. ToJson thus adds to its target and doesn't reset it.
  empty->ToJson(fresh);
  EXPECT_TRUE(fresh.is_null());
  Json kept = Json::object();
  kept["x"] = 1;
  empty->ToJson(kept);
  EXPECT_EQ(std::string(kept.dump()), R"({"x":1})");
}

TEST(WorkerAttributeSet, ElementsInWireOrder) {
  // The elements are "a", a string of length zero and "bc"; the empty one holds its place, so "bc"
  // stays at index 2.
  Parsed<common::WorkerAttributeSet> parsed(FromHex("0a 01 61 0a 00 0a 02 62 63"));
  auto attributes = parsed.root->attribute();
  ASSERT_EQ(attributes.size(), 3u);
  EXPECT_EQ(attributes[0], "a");
  EXPECT_EQ(attributes[1], "");
  EXPECT_EQ(attributes[2], "bc");
  EXPECT_EQ(parsed.root->attribute(2), "bc");
  EXPECT_EQ(Debug(*parsed.root), R"({"attribute":["a","","bc"]})");

  PbioRoot<common::WorkerAttributeSet> empty;
  EXPECT_TRUE(empty->attribute().empty());
  EXPECT_EQ(Debug(*empty), "null");
}

TEST(EntityState, ComponentsRenderAsUnknownFields) {
  PbioRoot<schema::EntityState> root;
  // The component id serves as the field number inside the entity state. The message type declares
  // no field for it, so the component is built with the raw object calls and comes up among the
  // unknown fields.
  Pbio_Object* position = Pbio_AddNewObject(root->GetPbioObject(), 54);
  Pbio_AddDouble(Pbio_AddNewObject(position, 1), 1, 2.0);
  Pbio_Object* other = Pbio_AddNewObject(root->GetPbioObject(), 106);
  Pbio_AddUint32(other, 3, 7);
  EXPECT_EQ(root->UnknownFieldIds(), (::quendalith::qsl::vector<std::uint32_t>{54, 106}));
  // An unknown 64-bit field carries no hint that it was a double, so 2.0 shows as the integer with
  // the same bits, 0x4000000000000000. The keys sort as text, which puts "106" before "54", while
  // UnknownFieldIds gives the numbers in ascending order.
  EXPECT_EQ(Debug(*root), R"({"106":{"3":7},"54":{"1":{"1":4611686018427387904}}})");

  PbioRoot<schema::EntityState> empty;
  EXPECT_EQ(Debug(*empty), "null");
}

TEST(EntityComponentUpdate, JsonFormAndAccessors) {
  struct Case {
    const char* name;
    void (*fill)(const schema::EntityComponentUpdate&);
    const char* json;
  };
  const Case cases[] = {
      {"clears only",
       [](const schema::EntityComponentUpdate& u) {
         // Ids to clear stay in the order they were added and aren't sorted, hence [3,1] in the
         // JSON.
         u.add_fields_to_clear(3);
         u.add_fields_to_clear(1);
       },
       R"({"fields_to_clear":[3,1]})"},
      {"empty state object", [](const schema::EntityComponentUpdate& u) { u.add_entity_state(); },
       R"({"entity_state":null})"},
      {"state and events",
       [](const schema::EntityComponentUpdate& u) {
         // The state's contents have no generated accessors, so the component with id 60 is added
         // to the object underneath the returned view.
         Pbio_AddInt32(Pbio_AddNewObject(u.add_entity_state().GetPbioObject(), 60), 1, 5);
         Pbio_AddNewObject(u.add_entity_event().GetPbioObject(), 60);
       },
       R"({"entity_event":{"60":null},"entity_state":{"60":{"1":5}}})"},
      {"adding the state twice keeps the second",
       [](const schema::EntityComponentUpdate& u) {
         // This value must vanish: the second add_entity_state starts an empty object, which then
         // renders as null.
         Pbio_AddInt32(u.add_entity_state().GetPbioObject(), 1, 5);
         u.add_entity_state();
       },
       R"({"entity_state":null})"},
      {"nothing", [](const schema::EntityComponentUpdate&) {}, "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PbioRoot<schema::EntityComponentUpdate> root;
    c.fill(*root);
    EXPECT_EQ(Debug(*root), c.json);
    // Holds for every case, with or without a state: field 2 never ends up with more than one
    // object, even after two adds.
    EXPECT_LE(Pbio_GetObjectCount(root->GetPbioObject(), 2), 1u);
  }
}

// Tag 0a carries the ids 3 and 1 as one packed run. Each tag 12 is an entity_state: b2 03 is field
// 54 with a length, e2 03 is field 60. Since the two states name different components, the merged
// state has to list both; taking the last one alone would lose 54.
TEST(EntityComponentUpdate, StateOccurringTwiceIsMerged) {
  // entity_state {54: {1: 1}} then entity_state {60: {}}; fields to clear packed.
  Parsed<schema::EntityComponentUpdate> parsed(
      FromHex("0a 02 03 01 12 05 b2 03 02 08 01 12 03 e2 03 00"));
  EXPECT_EQ(parsed.root->fields_to_clear(), (::quendalith::qsl::vector<std::uint32_t>{3, 1}));
  auto state = parsed.root->entity_state();
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->UnknownFieldIds(), (::quendalith::qsl::vector<std::uint32_t>{54, 60}));
  EXPECT_FALSE(parsed.root->has_entity_event());
  EXPECT_FALSE(parsed.root->entity_event().has_value());
  EXPECT_EQ(Debug(*parsed.root), R"({"entity_state":{"54":{"1":1},"60":null},"fields_to_clear":[3,1]})");
}

TEST(EntityState, InvalidUtf8AnywhereInsideDoesNotBreakTheDebugString) {
  // Component 5 holding field 1 = bytes "a\xff" (printable, so shown as text).
  Parsed<schema::EntityState> parsed(FromHex("2a 04 0a 02 61 ff"));
  // JSON text has to be valid UTF-8, so the stray byte ff is replaced by U+FFFD and the "a" before
  // it is kept.
  EXPECT_EQ(Debug(*parsed.root), R"({"5":{"1":"a\ufffd"}})");
}

TEST(OpaqueComponentUpdate, FieldDiffsMapReadsAndJson) {
  PbioRoot<protocol::OpaqueComponentUpdate> root;
  const protocol::OpaqueComponentUpdate& u = *root;
  const Bytes first = {0x01}, second = {0x02, 0x03}, third = {};
  u.set_entity_id(-9);
  u.set_component_id(54);
  // Three appends with two distinct keys: the size counts all three, while the map has two, and
  // key 5 takes the later, empty value.
  u.field_diffs_append(5, ByteSpan(first));
  u.field_diffs_append(7, ByteSpan(second));
  u.field_diffs_append(5, ByteSpan(third));
  u.set_authority_epoch(0);
  EXPECT_EQ(u.field_diffs_size(), 3u);
  auto map = u.field_diffs_as_map();
  ASSERT_EQ(map.size(), 2u);
  EXPECT_TRUE(map.at(5).empty());
  EXPECT_EQ(map.at(7).size(), 2u);
  // The index is the position in order of appending, not the rank of the key: position 1 holds key
  // 7, between the two entries for key 5.
  auto entry = u.field_diffs_at_index(1);
  ASSERT_TRUE(entry.ok());
  EXPECT_EQ(entry->first, 7u);
  EXPECT_EQ(Bytes(entry->second.begin(), entry->second.end()), second);
  // The empty diff for key 5 renders as an empty array, and authority_epoch appears although it is
  // 0, because it was set.
  EXPECT_EQ(Debug(u), R"({"authority_epoch":0,"component_id":54,"entity_id":-9,)"
                      R"("field_diffs":{"5":[],"7":[2,3]}})");
  u.clear_field_diffs();
  EXPECT_EQ(u.field_diffs_size(), 0u);
  EXPECT_EQ(Debug(u), R"({"authority_epoch":0,"component_id":54,"entity_id":-9})");
}

// Tag 22 is field 4, the diff entries, and 30 is field 6. An entry needs both halves to be usable,
// so only the one with key 4 reaches the map.
TEST(OpaqueComponentUpdate, MalformedDiffEntries) {
  // Entries: {} (no key, no value), {key 3}, {key 4, value 09}; field 6 unknown.
  Parsed<protocol::OpaqueComponentUpdate> parsed(
      FromHex("22 00 22 02 08 03 22 05 08 04 12 01 09 30 01"));
  const protocol::OpaqueComponentUpdate& u = *parsed.root;
  // Entry 0 lacks both halves and the key is the one reported. Index 3 is past the end and gives
  // the same message.
  EXPECT_EQ(u.field_diffs_at_index(0).message(), "Entry is missing the key field");
  EXPECT_EQ(u.field_diffs_at_index(1).message(), "Entry is missing the value field");
  EXPECT_EQ(u.field_diffs_at_index(3).message(), "Entry is missing the key field");
  EXPECT_EQ(u.field_diffs_as_map().size(), 1u);
  EXPECT_EQ(u.UnknownFieldIds(), (::quendalith::qsl::vector<std::uint32_t>{6}));
  // An entry with neither half is still listed by its index alone, so the listing accounts for
  // every entry that the map leaves out.
  EXPECT_EQ(Debug(u), R"({"6":1,"field_diffs":{"4":[9],"_malformed_entries":[{"index":0},)"
                      R"({"index":1,"key":"3"}]}})");
}

TEST(OpaqueComponentUpdate, BytesFieldPresentEmptyOrAbsent) {
  PbioRoot<protocol::OpaqueComponentUpdate> root;
  EXPECT_EQ(Debug(*root), "null");
  // An empty span is a value: the field becomes present and renders as "", unlike the untouched
  // message above, which renders as null.
  root->set_entity_component_update(ByteSpan());
  EXPECT_EQ(Debug(*root), R"({"entity_component_update":""})");
  const Bytes update = {0x0a, 0x01, 0x03};
  root->set_entity_component_update(root->Copy(ByteSpan(update)));
  EXPECT_EQ(Debug(*root), R"({"entity_component_update":"0a-01-03"})");
  // Removes the field altogether; setting an empty span would leave it present.
  root->clear_entity_component_update();
  EXPECT_FALSE(root->has_entity_component_update());
}

TEST(OpaqueComponentSnapshot, FieldsAndUnknownField) {
  // Field by field: entity_id 2, component_id 0x36 = 54, entity_state with the two bytes b2 03,
  // and field 4, which is unknown here.
  Parsed<protocol::OpaqueComponentSnapshot> parsed(FromHex("08 02 10 36 1a 02 b2 03 20 01"));
  EXPECT_EQ(parsed.root->entity_id(), 2);
  EXPECT_EQ(parsed.root->component_id(), 54u);
  EXPECT_EQ(parsed.root->entity_state().size(), 2u);
  EXPECT_EQ(parsed.root->UnknownFieldIds(), (::quendalith::qsl::vector<std::uint32_t>{4}));
  // In this message entity_state is a bytes field, so its content is shown as hex and not parsed,
  // even though b2 03 would be the tag of field 54 in a nested message.
  EXPECT_EQ(Debug(*parsed.root),
            R"({"4":1,"component_id":54,"entity_id":2,"entity_state":"b2-03"})");
}

TEST(ComponentInterest, AppendedOverridesRenderByComponentId) {
  PbioRoot<protocol::ComponentInterest> root;
  EXPECT_EQ(Debug(*root), "null");
  root->set_entity_id(12);
  EXPECT_EQ(Debug(*root), R"({"entity_id":12})");
  root->interest_update_append(54).set_is_interested(true);
  root->interest_update_append(60).set_is_interested(false);
  EXPECT_EQ(Debug(*root), R"({"entity_id":12,"interest_update":{"54":{"is_interested":true},)"
                          R"("60":{"is_interested":false}}})");
  // Adds a third entry, with no fields set, for a key that is already there. The later entry
  // replaces the earlier one as a whole in the map and the JSON; the two aren't merged, so
  // is_interested is absent for 54 and not true.
  root->interest_update_append(54);
  EXPECT_EQ(root->interest_update_size(), 3u);
  EXPECT_EQ(Debug(*root), R"({"entity_id":12,"interest_update":{"54":null,)"
                          R"("60":{"is_interested":false}}})");
  auto map = root->interest_update_as_map();
  EXPECT_EQ(map.size(), 2u);
  EXPECT_FALSE(map.at(54).has_is_interested());
}

// Entry {key 5} has no value at all and is malformed, while {key 6, value {}} has one of length
// zero (12 00), which is enough to be valid and renders as null. Field 2 is merely unknown and
// doesn't disturb the entries after it.
TEST(ComponentInterest, FieldTwoIsUnknownAndEntriesWithoutValueAreMalformed) {
  // entity_id 1, unknown field 2, entries {key 5} and {key 6, value {}}.
  Parsed<protocol::ComponentInterest> parsed(FromHex("08 01 10 07 1a 02 08 05 1a 04 08 06 12 00"));
  const protocol::ComponentInterest& m = *parsed.root;
  EXPECT_EQ(m.UnknownFieldIds(), (::quendalith::qsl::vector<std::uint32_t>{2}));
  EXPECT_EQ(m.interest_update_at_index(0).message(), "Entry is missing the value field");
  auto good = m.interest_update_at_index(1);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(good->first, 6u);
  EXPECT_EQ(Debug(m), R"({"2":7,"entity_id":1,"interest_update":{"6":null,)"
                      R"("_malformed_entries":[{"index":0,"key":"5"}]}})");
}

}  // namespace
