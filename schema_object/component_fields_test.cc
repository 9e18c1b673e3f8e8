/*
 * Checks the conversions between schema objects and lists of shunt::Field entries, in both
 * directions. An object or update is filled, converted, and its entries compared as hex of their
 * encoded bytes. The reverse tests build entries by hand and compare the rebuilt update's
 * serialized fields, events and cleared ids. An entry without segments means a cleared field,
 * while one empty segment means a field that encodes to nothing, and both directions depend on
 * that difference.
 */
#include "schema_object/component_fields.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "schema_object/testing/value.h"

namespace quendalith {
namespace {

using testing_support::ClearedList;
using testing_support::Hex;
using testing_support::Serialize;
using testing_support::SerializedHex;
using worker::c::Schema_ComponentData;
using worker::c::Schema_ComponentUpdate;

// (id, hex of the joined run), "cleared" for an entry without segments.
using Listing = std::vector<std::pair<std::uint32_t, std::string>>;

// Joins each entry's segments, so a listing does not show how a run was split. An empty run lists
// as "", distinct from "cleared".
Listing List(const qsl::vector<shunt::Field>& fields) {
  Listing out;
  for (const shunt::Field& f : fields) {
    out.emplace_back(f.field_id, f.is_cleared() ? "cleared" : Hex(f.data.Joined()));
  }
  return out;
}

// Destroys the root in its destructor, so a failed ASSERT, which returns from the test early,
// still frees it.
struct DataHolder {
  DataHolder() : data(CreateRootValue<Schema_ComponentData>()) {}
  ~DataHolder() { DestroyRootValue(data); }
  Pbio_Object* object() const { return RootValueObject(data); }
  Schema_ComponentData* data;
};

const std::int32_t kList[] = {1, 2, 3};
const std::uint8_t kText[] = {'a', 'b', 'c'};

TEST(ComponentDataToFields, OneRunPerFieldIdInAscendingOrder) {
  struct Case {
    const char* name;
    std::function<void(Pbio_Object*)> fill;
    Listing want;
  };
  // Each run starts with a tag, id << 3 | wire type, so id 1 as a varint is 08. The value 150
  // takes two varint bytes: its low seven bits with the continuation bit, 96, then 01.
  const Case cases[] = {
      {"empty", [](Pbio_Object*) {}, {}},
      {"singular", [](Pbio_Object* o) { Pbio_AddInt32(o, 1, 150); }, {{1, "08 96 01"}}},
      {"ids sorted", [](Pbio_Object* o) {
         Pbio_AddInt32(o, 9, 1);
         // Added after id 9 but listed before it. The -1 is written as a 32-bit varint of five
         // bytes, not sign-extended to ten.
         Pbio_AddInt32(o, 2, -1);
       },
       {{2, "10 ff ff ff ff 0f"}, {9, "48 01"}}},
      {"list packed", [](Pbio_Object* o) { Pbio_AddInt32List(o, 1, kList, 3); },
       {{1, "0a 03 01 02 03"}}},
      {"two singles pack", [](Pbio_Object* o) {
         // Two varints under one id merge into a packed run: tag 0a (1 << 3 | 2), length 2, then
         // both values.
         Pbio_AddInt32(o, 1, 1);
         Pbio_AddInt32(o, 1, 2);
       },
       {{1, "0a 02 01 02"}}},
      {"mixed wire types unpacked", [](Pbio_Object* o) {
         // A varint and a fixed32 cannot share a packed run, so each keeps its own tag: 08, then
         // 0d (1 << 3 | 5).
         Pbio_AddInt32(o, 1, 5);
         Pbio_AddFixed32(o, 1, 6);
       },
       {{1, "08 05 0d 06 00 00 00"}}},
      {"bytes and nested", [](Pbio_Object* o) {
         Pbio_AddBytes(o, 3, kText, 3);
         // Both objects under id 4 land in one run: 22 02 08 02 for the first, 22 00 for the empty
         // second.
         Pbio_AddInt32(Pbio_AddNewObject(o, 4), 1, 2);
         Pbio_AddNewObject(o, 4);
       },
       {{3, "1a 03 61 62 63"}, {4, "22 02 08 02 22 00"}}},
      {"empty list writes nothing", [](Pbio_Object* o) {
         // The empty list still yields an entry for id 5, with a segment of no bytes, so it does
         // not read as cleared. The double is written although it is zero.
         Pbio_AddInt32List(o, 5, kList, 0);
         Pbio_AddDouble(o, 6, 0.0);
       },
       {{5, ""}, {6, "31 00 00 00 00 00 00 00 00"}}},
  };
  for (const Case& c : cases) {
    DataHolder holder;
    c.fill(holder.object());
    // Taken before the conversion, so it serves both as the expected sum of the runs and as proof
    // that the object was left unchanged.
    const std::vector<std::uint8_t> whole = Serialize(holder.object());
    qsl::vector<shunt::Field> fields;
    fields.emplace_back().field_id = 77;  // emptied first
    ASSERT_TRUE(shunt::ComponentDataToFields(holder.object(), fields).ok()) << c.name;
    EXPECT_EQ(List(fields), c.want) << c.name;
    // Fields in ascending id order make up the object's own encoding.
    std::vector<std::uint8_t> joined;
    for (const shunt::Field& f : fields) {
      // Holds for the empty list's run too, and must pass before segment 0 is asked about.
      ASSERT_EQ(f.data.segment_count(), 1u) << c.name;
      EXPECT_TRUE(f.data.IsOwned(0)) << c.name;
      auto run = f.data.Joined();
      joined.insert(joined.end(), run.begin(), run.end());
    }
    EXPECT_EQ(joined, whole) << c.name;
    // The object keeps its fields.
    EXPECT_EQ(Serialize(holder.object()), whole) << c.name;
  }
}

TEST(ComponentDataToFields, TakesAMessageView) {
  DataHolder holder;
  Pbio_AddInt32(holder.object(), 2, 3);
  qsl::vector<shunt::Field> fields;
  ASSERT_TRUE(shunt::ComponentDataToFields(pbio::lib::PbioProtoBase(holder.object()), fields).ok());
  EXPECT_EQ(List(fields), (Listing{{2, "10 03"}}));
  // A view of a null object succeeds and empties the list, dropping the entry the previous call
  // left.
  ASSERT_TRUE(shunt::ComponentDataToFields(pbio::lib::PbioProtoBase(nullptr), fields).ok());
  EXPECT_TRUE(fields.empty());
}

TEST(ComponentDataToFields, StopsAtAFieldOfTwoGiB) {
  DataHolder holder;
  static const std::uint8_t kByte = 0;
  Pbio_AddInt32(holder.object(), 1, 7);
  // The tag takes 1 byte and the length 5, so the field comes to 0x7ffffffa + 6 = 2^31 bytes, the
  // first size refused. Only one byte backs that length, so the refusal must come before the bytes
  // are read.
  Pbio_AddBytes(holder.object(), 2, &kByte, 0x7ffffffau);
  Pbio_AddInt32(holder.object(), 3, 8);
  qsl::vector<shunt::Field> fields;
  Result<> result = shunt::ComponentDataToFields(holder.object(), fields);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.message(),
            "failed to extract fields out of component data: serialized length of a field "
            "exceeds the 2GiB maximum");
  // The field before the failing one stays in the list, and field 3 is not reached.
  EXPECT_EQ(List(fields), (Listing{{1, "08 07"}}));
}

TEST(ComponentUpdateToShunt, SetFieldsThenClearedIdsNotSet) {
  Schema_ComponentUpdate* update = CreateComponentUpdate();
  Pbio_AddInt32(update->fields, 1, 5);
  Pbio_AddInt32(update->fields, 3, 6);
  AddClearedField(update, 3);  // set and cleared: stays set
  AddClearedField(update, 4);
  // Added in descending order; the converted events come out ascending.
  Pbio_AddInt32(update->events, 2, 1);
  Pbio_AddInt32(update->events, 1, 9);

  qsl::vector<shunt::Field> fields, events;
  ASSERT_TRUE(ComponentUpdateToShunt(*update, fields, events).ok());
  EXPECT_EQ(List(fields), (Listing{{1, "08 05"}, {3, "18 06"}, {4, "cleared"}}));
  EXPECT_EQ(List(events), (Listing{{1, "08 09"}, {2, "10 01"}}));
  // Nothing but scratch objects changed.
  EXPECT_EQ(SerializedHex(update->fields), "08 05 18 06");
  // Id 3 is left out of the cleared entries above, yet the update itself still holds both cleared
  // ids.
  EXPECT_EQ(ClearedFieldCount(update), 2u);
  DestroyComponentUpdate(update);
}

TEST(ComponentUpdateToShunt, ReportsAFieldOfTwoGiB) {
  Schema_ComponentUpdate* update = CreateComponentUpdate();
  static const std::uint8_t kByte = 0;
  // The fields are empty here, so the failure can only come from converting the events.
  Pbio_AddBytes(update->events, 2, &kByte, 0x7ffffffau);
  qsl::vector<shunt::Field> fields, events;
  EXPECT_FALSE(ComponentUpdateToShunt(*update, fields, events).ok());
  DestroyComponentUpdate(update);
}

// Each inner vector becomes one owned segment: {} gives a cleared entry, {{}} an entry with one
// empty segment.
shunt::Field MakeRun(std::uint32_t id, std::vector<std::vector<std::uint8_t>> segments) {
  shunt::Field f;
  f.field_id = id;
  for (auto& s : segments) f.data.AddOwned(FlexibleSequence<std::uint8_t>::storage_t(s.begin(), s.end()));
  return f;
}

TEST(ComponentUpdateFromShunt, RebuildsFieldsClearedIdsAndEvents) {
  struct Case {
    const char* name;
    std::function<void(qsl::vector<shunt::Field>&, qsl::vector<shunt::Field>&)> fill;
    std::string fields;
    std::vector<std::uint32_t> cleared;
    std::string events;
  };
  const Case cases[] = {
      {"empty", [](auto&, auto&) {}, "", {}, ""},
      {"set, cleared, set", [](auto& f, auto&) {
         f.push_back(MakeRun(1, {{0x08, 0x07}}));
         f.push_back(MakeRun(2, {}));
         // The first segment holds only the tag of field 3, so neither segment parses as a field
         // by itself.
         f.push_back(MakeRun(3, {{0x18}, {0x96, 0x01}}));  // joined across segments
       },
       "08 07 18 96 01", {2}, ""},
      {"only cleared", [](auto& f, auto&) {
         // Cleared ids keep the order of the entries; they are not sorted.
         f.push_back(MakeRun(6, {}));
         f.push_back(MakeRun(2, {}));
       },
       "", {6, 2}, ""},
      {"an empty run sets nothing and clears nothing", [](auto& f, auto&) {
         f.push_back(MakeRun(4, {{}}));
         f.push_back(MakeRun(5, {{0x28, 0x01}}));
       },
       "28 01", {}, ""},
      {"events in order", [](auto&, auto& e) {
         // Two entries may share an id: their values add up and serialize as one packed list.
         e.push_back(MakeRun(1, {{0x08, 0x01}}));
         e.push_back(MakeRun(1, {{0x08, 0x02}}));
       },
       "", {}, "0a 02 01 02"},
  };
  for (const Case& c : cases) {
    qsl::vector<shunt::Field> fields, events;
    c.fill(fields, events);
    // Starts as the opposite of the expected result, so the check fails if the call never writes
    // it.
    bool complete = false;
    Schema_ComponentUpdate update = ComponentUpdateFromShunt(fields, events, &complete);
    ASSERT_TRUE(update.valid()) << c.name;
    EXPECT_TRUE(complete) << c.name;
    EXPECT_EQ(SerializedHex(update.fields), c.fields) << c.name;
    EXPECT_EQ(SerializedHex(update.events), c.events) << c.name;
    EXPECT_EQ(ClearedList(&update), c.cleared) << c.name;
    for (std::uint32_t id : c.cleared) EXPECT_TRUE(IsFieldCleared(&update, id)) << c.name;
  }
}

TEST(ComponentUpdateFromShunt, MalformedRunKeepsWhatParsedAndTheError) {
  qsl::vector<shunt::Field> fields, events;
  // 08 01 is a whole field; 0a 05 then claims five bytes where only one, 61, remains.
  fields.push_back(MakeRun(1, {{0x08, 0x01, 0x0a, 0x05, 0x61}}));
  bool complete = true;
  Schema_ComponentUpdate update = ComponentUpdateFromShunt(fields, events, &complete);
  EXPECT_FALSE(complete);
  EXPECT_EQ(SerializedHex(update.fields), "08 01");
  ASSERT_NE(worker::c::Schema_ComponentUpdateGetError(&update), nullptr);
  EXPECT_STREQ(worker::c::Schema_ComponentUpdateGetError(&update),
               "encountered invalid length while reading object");
}

TEST(ComponentUpdateFromShunt, TheUpdateOwnsItsBytes) {
  qsl::vector<shunt::Field> fields, events;
  fields.push_back(MakeRun(3, {{0x1a, 0x02, 0x68, 0x69}}));
  Schema_ComponentUpdate update = ComponentUpdateFromShunt(fields, events);
  // Frees the entries' segments, so the read below finds 68 69 only if the update does not point
  // into them.
  fields.clear();
  EXPECT_EQ(Hex(Pbio_GetBytes(update.fields, 3), Pbio_GetBytesLength(update.fields, 3)),
            "68 69");
}

}  // namespace
}  // namespace quendalith
