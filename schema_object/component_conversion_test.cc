/*
 * Checks the three whole-component operations by building data and updates record by record,
 * running one operation, and comparing the outcome as wire bytes in hex plus the list of cleared
 * ids. Most tests walk a table of cases whose callbacks fill fresh objects, so one case cannot
 * disturb the next. Several tests destroy one argument before comparing the other again, to show
 * that the result owns its values. The `AllOrNothing` fixture repeats each operation with one
 * allocation failing at a time, and depends on an unfailed run coming first to supply the expected
 * result.
 */
#include "schema_object/component_conversion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "foundations/testing/counting_allocator.h"
#include "schema_object/testing/pbio.h"
#include "schema_object/testing/value.h"

namespace quendalith {
namespace {

using testing_support::ClearedList;
using testing_support::CountingAllocator;
using testing_support::Serialize;
using testing_support::SerializedHex;
using worker::c::Schema_ComponentData;
using worker::c::Schema_ComponentUpdate;
using Fill = std::function<void(Pbio_Object*)>;

// Makes a fresh root and lets `fill` add records straight into its fields object. The caller owns
// the root and must release it with `DestroyRootValue`.
Schema_ComponentData* MakeData(const Fill& fill) {
  Schema_ComponentData* data = CreateRootValue<Schema_ComponentData>();
  fill(RootValueObject(data));
  return data;
}

// Callers pass a count to take a prefix: 3 gives the packed values 01 02 03, 2 gives 01 02, and 0
// adds a list with no elements, which writes no bytes.
const std::int32_t kThree[] = {1, 2, 3};
// Also used by prefix: length 2 writes 68 69, while length 0 still writes a tag and a zero length,
// so unlike an empty list it counts as present.
const std::uint8_t kHi[] = {'h', 'i'};

// With the int32 default, an absent field shows up in the expected bytes as its tag and a zero,
// for example "08 00" for id 1.
ConversionField Singular(std::uint32_t id, FieldDefault d = FieldDefault::kInt32) {
  return {id, true, d};
}
// Not singular, so absence clears the field and the default is not consulted; `kNone` merely fills
// the slot.
ConversionField Repeated(std::uint32_t id) { return {id, false, FieldDefault::kNone}; }

// The expected bytes run in ascending id order even where the schema does not, because serialising
// orders the fields. The cleared ids keep the schema's order, so the two columns of a case may be
// ordered differently.
TEST(ConvertComponentDataIntoUpdate, SetsOrClearsEverySchemaField) {
  struct Case {
    const char* name;
    std::vector<ConversionField> schema;
    Fill fill;
    // Hex of the update's fields. A tag byte is the id times 8 plus the wire type, so "08 07" is
    // id 1, varint, value 7.
    std::string fields;
    // Compared element by element, so the order counts as well as the ids.
    std::vector<std::uint32_t> cleared;
  };
  const Case cases[] = {
      {"singular present, list and option absent",
       {Singular(1), Repeated(2), Repeated(3)},
       [](Pbio_Object* o) { Pbio_AddInt32(o, 1, 7); },
       "08 07", {2, 3}},
      {"empty data takes defaults", {Singular(1), Repeated(2), Repeated(3)}, [](Pbio_Object*) {},
       "08 00", {2, 3}},
      {"list and option present",
       {Singular(1), Repeated(2), Repeated(3)},
       [](Pbio_Object* o) {
         // A list is written packed: 0x12 is id 2 with wire type 2, then the length 3 and the
         // values. Id 1 is absent here and contributes its default, "08 00".
         Pbio_AddInt32List(o, 2, kThree, 3);
         Pbio_AddInt32(o, 3, 9);
       },
       "08 00 12 03 01 02 03 18 09", {}},
      {"unknown data field dropped", {Singular(1)},
       [](Pbio_Object* o) {
         // Only id 1 is in the schema. The conversion walks the schema's list and not the data's,
         // so ids 7 and 99 are never picked up, and emptying the data afterwards discards them.
         Pbio_AddInt32(o, 1, 5);
         Pbio_AddInt32(o, 99, 3);
         Pbio_AddInt32(o, 7, 3);
       },
       "08 05", {}},
      {"schema not in ascending order",
       {Singular(3), Singular(1), Repeated(2), Singular(5, FieldDefault::kBool)},
       [](Pbio_Object* o) {
         // The values 10 and 30 appear as 0a and 1e. Id 5 is missing from the data, so its bool
         // default adds "28 00" at the end.
         Pbio_AddInt32(o, 1, 10);
         Pbio_AddInt32List(o, 2, kThree, 2);
         Pbio_AddInt32(o, 3, 30);
       },
       "08 0a 12 02 01 02 18 1e 28 00", {}},
      {"cleared ids follow schema order", {Repeated(9), Repeated(4), Repeated(6)},
       [](Pbio_Object* o) { Pbio_AddInt32(o, 4, 1); }, "20 01", {9, 6}},
      {"nested type and map entries kept",
       {Singular(5, FieldDefault::kObject), Repeated(6)},
       [](Pbio_Object* o) {
         // The nested object becomes "2a 02 08 02": id 5, two bytes long, holding id 1 = 2. The
         // map entry is an ordinary object under id 6, with its key under 1 and its value under 2,
         // six bytes in total.
         Pbio_AddInt32(Pbio_AddNewObject(o, 5), 1, 2);
         Pbio_Object* entry = Pbio_AddNewObject(o, 6);
         Pbio_AddBytes(entry, 1, kHi, 2);
         Pbio_AddInt32(entry, 2, 1);
       },
       "2a 02 08 02 32 06 0a 02 68 69 10 01", {}},
      {"absent nested, string, enum, map",
       {Singular(1, FieldDefault::kObject), Singular(2, FieldDefault::kBytes),
        Singular(3, FieldDefault::kEnum), Repeated(4)},
       [](Pbio_Object*) {}, "0a 00 12 00 18 00", {4}},
      {"events-like repeated values of one id", {Singular(1)},
       [](Pbio_Object* o) {
         // Two separate records of one id come out as a single packed run, "0a 02 01 02". The
         // conversion carries over every value it finds, even for a singular field, and does not
         // reduce them to the last one.
         Pbio_AddInt32(o, 1, 1);
         Pbio_AddInt32(o, 1, 2);
       },
       "0a 02 01 02", {}},
      {"no schema fields", {}, [](Pbio_Object* o) { Pbio_AddInt32(o, 1, 1); }, "", {}},
      {"empty list records read as absent", {Singular(1), Repeated(2)},
       [](Pbio_Object* o) {
         // Both ids have a record, yet neither has bytes to write. `Convert` therefore treats them
         // as absent: the singular id 1 takes its default and the list id 2 is cleared.
         Pbio_AddInt32List(o, 1, kThree, 0);
         Pbio_AddInt32List(o, 2, kThree, 0);
       },
       "08 00", {2}},
      {"id listed twice is set once", {Singular(1), Repeated(2), Singular(1)},
       [](Pbio_Object* o) { Pbio_AddInt32(o, 1, 3); }, "08 03", {2}},
      {"id too large to encode is cleared", {Singular(1), Singular(536870912), Repeated(4)},
       [](Pbio_Object* o) { Pbio_AddInt32(o, 1, 4); }, "08 04", {536870912, 4}},
  };
  for (const Case& c : cases) {
    Schema_ComponentData* data = MakeData(c.fill);
    auto result = ConvertComponentDataIntoUpdate(data, c.schema);
    ASSERT_TRUE(result.ok()) << c.name << ": " << result.message();
    Schema_ComponentUpdate* update = result.value();
    EXPECT_EQ(SerializedHex(update->fields), c.fields) << c.name;
    EXPECT_EQ(ClearedList(update), c.cleared) << c.name;
    EXPECT_EQ(SerializedHex(update->events), "") << c.name;
    // Success empties the data, since its values now live in the update.
    EXPECT_EQ(Pbio_GetUniqueFieldIdCount(RootValueObject(data)), 0u) << c.name;
    // Writing defaults uses a scratch object of the same root, so an error there, such as a
    // refused id, would show up in the data's error text.
    EXPECT_EQ(Pbio_GetError(RootValueObject(data)), nullptr) << c.name;
    // The update owns everything: it outlives the data.
    const std::string before = SerializedHex(update->fields);
    // Destroying the data first makes any value still borrowed from its root show up as a
    // difference in the second comparison.
    DestroyRootValue(data);
    EXPECT_EQ(SerializedHex(update->fields), before) << c.name;
    DestroyComponentUpdate(update);
  }
}

// Every default is written under id 1, so the first byte reveals the wire type: 08 for a varint,
// 09 for 64 bits, 0a for length-delimited and 0d for 32 bits.
TEST(ConvertComponentDataIntoUpdate, DefaultOfEachType) {
  struct Case {
    FieldDefault value;
    const char* wire;  // "" when the field is cleared instead
  };
  const Case cases[] = {
      {FieldDefault::kEnum, "08 00"},
      {FieldDefault::kObject, "0a 00"},
      {FieldDefault::kDouble, "09 00 00 00 00 00 00 00 00"},
      {FieldDefault::kFloat, "0d 00 00 00 00"},
      {FieldDefault::kInt32, "08 00"},
      {FieldDefault::kInt64, "08 00"},
      {FieldDefault::kUint32, "08 00"},
      {FieldDefault::kUint64, "08 00"},
      {FieldDefault::kSint32, "08 00"},
      {FieldDefault::kSint64, "08 00"},
      {FieldDefault::kFixed32, "0d 00 00 00 00"},
      {FieldDefault::kFixed64, "09 00 00 00 00 00 00 00 00"},
      {FieldDefault::kSfixed32, "0d 00 00 00 00"},
      {FieldDefault::kSfixed64, "09 00 00 00 00 00 00 00 00"},
      {FieldDefault::kBool, "08 00"},
      {FieldDefault::kBytes, "0a 00"},
      {FieldDefault::kEntityId, "08 00"},
      {FieldDefault::kNone, ""},
  };
  for (const Case& c : cases) {
    Schema_ComponentData* data = MakeData([](Pbio_Object*) {});
    // The field stays singular for every row, so with `kNone` it is the missing default, not the
    // field's kind, that causes the clearing.
    const ConversionField schema[] = {Singular(1, c.value)};
    auto result = ConvertComponentDataIntoUpdate(data, schema);
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(SerializedHex(result.value()->fields), c.wire) << static_cast<int>(c.value);
    // The expected cleared list follows from the wire column: a field is either written or
    // cleared, never both, so an empty string means that id 1 must be listed.
    EXPECT_EQ(ClearedList(result.value()),
              std::string(c.wire).empty() ? std::vector<std::uint32_t>{1}
                                          : std::vector<std::uint32_t>{})
        << static_cast<int>(c.value);
    DestroyComponentUpdate(result.value());
    DestroyRootValue(data);
  }
}

TEST(ConvertComponentDataIntoUpdate, FailureLeavesTheDataAlone) {
  Schema_ComponentData* data = MakeData([](Pbio_Object* o) {
    // Static, so the byte outlives the callback while the record may still point at it. Only this
    // one byte backs the huge length given below, so the value must be refused before its bytes
    // are read.
    static const std::uint8_t kByte = 0;
    Pbio_AddInt32(o, 1, 7);
    // The length is chosen to reach the limit exactly: 0x7ffffffa bytes of value, one byte of tag
    // and five bytes of length make 0x80000000, which is 2 GiB.
    Pbio_AddBytes(o, 2, &kByte, 0x7ffffffau);
  });
  const ConversionField schema[] = {Singular(1), Repeated(2)};
  auto result = ConvertComponentDataIntoUpdate(data, schema);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().code, ConversionFailure::kExtractFields);
  EXPECT_EQ(result.message(),
            "Failed to extract fields from data: failed to extract fields out of component "
            "data: serialized length of a field exceeds the 2GiB maximum");
  // Field 1 could have been converted on its own. Finding it still here shows that the data is
  // emptied only after the whole update exists.
  EXPECT_EQ(Pbio_GetInt32(RootValueObject(data), 1), 7);
  EXPECT_EQ(Pbio_GetBytesLength(RootValueObject(data), 2), 0x7ffffffau);
  DestroyRootValue(data);
}

// Data -> update -> apply to empty data gives back the fields the schema
// names, byte for byte.
TEST(ConvertComponentDataIntoUpdate, RoundTripThroughApply) {
  // Each singular id here must appear in every fill below, because an absent one would gain a
  // default and the rebuilt bytes would differ. The repeated ids 2, 3 and 7 may be missing: they
  // are cleared, and clearing adds nothing to empty data.
  const std::vector<ConversionField> schema = {
      Singular(1), Repeated(2), Repeated(3), Singular(4, FieldDefault::kObject),
      Singular(5, FieldDefault::kBytes), Singular(6, FieldDefault::kDouble), Repeated(7)};
  const Fill fills[] = {
      [](Pbio_Object* o) {
        Pbio_AddInt32(o, 1, -5);
        Pbio_AddInt32List(o, 2, kThree, 3);
        Pbio_AddInt32(o, 3, 1);
        Pbio_AddInt32(Pbio_AddNewObject(o, 4), 1, 8);
        Pbio_AddBytes(o, 5, kHi, 2);
        Pbio_AddDouble(o, 6, 2.5);
        // Two entries under one id, to show that repeated objects survive the trip in their order.
        Pbio_AddInt32(Pbio_AddNewObject(o, 7), 1, 1);
        Pbio_AddInt32(Pbio_AddNewObject(o, 7), 1, 2);
      },
      [](Pbio_Object* o) {
        Pbio_AddInt32(o, 1, 0);
        Pbio_AddNewObject(o, 4);
        Pbio_AddBytes(o, 5, kHi, 1);
        Pbio_AddInt32(o, 6, 3);  // a value of another wire type survives as is
      },
      [](Pbio_Object* o) {
        Pbio_AddInt32(o, 1, 1);
        Pbio_AddInt32(o, 2, 1);
        Pbio_AddNewObject(o, 4);
        // A zero-length value still writes "2a 00", so it is kept as present rather than replaced
        // by a default.
        Pbio_AddBytes(o, 5, kHi, 0);
        Pbio_AddDouble(o, 6, 0);
      },
  };
  for (std::size_t i = 0; i < std::size(fills); ++i) {
    Schema_ComponentData* data = MakeData(fills[i]);
    // Taken before the conversion, which empties the data.
    const std::string original = SerializedHex(RootValueObject(data));
    auto update = ConvertComponentDataIntoUpdate(data, schema);
    ASSERT_TRUE(update.ok());
    Schema_ComponentData* rebuilt = MakeData([](Pbio_Object*) {});
    ASSERT_TRUE(ApplyComponentUpdateToData(update.value(), rebuilt).ok());
    EXPECT_EQ(SerializedHex(RootValueObject(rebuilt)), original) << i;
    DestroyComponentUpdate(update.value());
    DestroyRootValue(data);
    DestroyRootValue(rebuilt);
  }
}

// Each case builds the data and the update separately and states the data's bytes after the apply.
// The update must come through unchanged, as it is only read.
TEST(ApplyComponentUpdateToData, ReplacesSetFieldsAndRemovesClearedOnes) {
  struct Case {
    const char* name;
    Fill data;
    std::function<void(Schema_ComponentUpdate*)> update;
    std::string want;
  };
  const Case cases[] = {
      {"list replaced, not extended",
       [](Pbio_Object* o) { Pbio_AddInt32List(o, 2, kThree, 3); },
       [](Schema_ComponentUpdate* u) { Pbio_AddInt32(u->fields, 2, 4); }, "10 04"},
      {"cleared field removed",
       [](Pbio_Object* o) {
         Pbio_AddInt32(o, 1, 1);
         Pbio_AddInt32(o, 3, 3);
       },
       [](Schema_ComponentUpdate* u) { AddClearedField(u, 3); }, "08 01"},
      {"events only change nothing",
       [](Pbio_Object* o) { Pbio_AddInt32(o, 1, 1); },
       [](Schema_ComponentUpdate* u) { Pbio_AddInt32(u->events, 1, 9); }, "08 01"},
      {"empty update", [](Pbio_Object* o) { Pbio_AddInt32(o, 1, 1); },
       [](Schema_ComponentUpdate*) {}, "08 01"},
      {"set wins over cleared",
       [](Pbio_Object* o) { Pbio_AddInt32(o, 1, 1); },
       [](Schema_ComponentUpdate* u) {
         // Id 1 is both set and cleared in the same update. The value takes precedence, so the
         // data ends with 2 instead of losing the field.
         Pbio_AddInt32(u->fields, 1, 2);
         AddClearedField(u, 1);
       },
       "08 02"},
      {"untouched fields keep their place",
       [](Pbio_Object* o) {
         Pbio_AddInt32(o, 1, 1);
         Pbio_AddInt32(o, 2, 2);
         Pbio_AddInt32(o, 3, 3);
       },
       [](Schema_ComponentUpdate* u) {
         // The apply copies ids 1 and 3 first and merges 2 and 4 after them, yet 20 (0x14) appears
         // between its neighbours because serialising goes by id. Id 4 is new to the data and
         // comes last.
         Pbio_AddInt32(u->fields, 2, 20);
         Pbio_AddInt32(u->fields, 4, 40);
       },
       "08 01 10 14 18 03 20 28"},
      {"nested object replaced",
       [](Pbio_Object* o) { Pbio_AddInt32(Pbio_AddNewObject(o, 5), 1, 1); },
       [](Schema_ComponentUpdate* u) { Pbio_AddInt32(Pbio_AddNewObject(u->fields, 5), 2, 2); },
       "2a 02 10 02"},
      {"clearing an absent field", [](Pbio_Object*) {},
       [](Schema_ComponentUpdate* u) { AddClearedField(u, 8); }, ""},
  };
  for (const Case& c : cases) {
    Schema_ComponentData* data = MakeData(c.data);
    Schema_ComponentUpdate* update = CreateComponentUpdate();
    c.update(update);
    const std::string update_fields = SerializedHex(update->fields);
    ASSERT_TRUE(ApplyComponentUpdateToData(update, data).ok()) << c.name;
    EXPECT_EQ(SerializedHex(RootValueObject(data)), c.want) << c.name;
    EXPECT_EQ(SerializedHex(update->fields), update_fields) << c.name;
    // The data shares nothing with the update.
    DestroyComponentUpdate(update);
    // Repeats the comparison once the update's memory is gone, which catches values that were
    // referenced instead of copied.
    EXPECT_EQ(SerializedHex(RootValueObject(data)), c.want) << c.name;
    DestroyRootValue(data);
  }
}

TEST(ApplyComponentUpdateToData, TwoGiBFieldFailsWithoutChangingTheData) {
  Schema_ComponentData* data = MakeData([](Pbio_Object* o) { Pbio_AddInt32(o, 1, 1); });
  Schema_ComponentUpdate* update = CreateComponentUpdate();
  static const std::uint8_t kByte = 0;
  // A good value next to the oversized one: if the update were applied piecemeal, the data would
  // read "08 02" instead of "08 01".
  Pbio_AddInt32(update->fields, 1, 2);
  Pbio_AddBytes(update->fields, 3, &kByte, 0x7ffffffau);
  EXPECT_FALSE(ApplyComponentUpdateToData(update, data).ok());
  EXPECT_EQ(SerializedHex(RootValueObject(data)), "08 01");
  DestroyComponentUpdate(update);
  DestroyRootValue(data);
}

// Regression: a default refused by the object model (field id 0 cannot be
// encoded) failed the whole conversion as "out of memory". Such a field is
// cleared, like one above the largest id.
TEST(ConvertComponentDataIntoUpdate, DefaultUnderAnIdTheWireCannotEncodeIsCleared) {
  // These are the nearest ids outside the valid range on either side, matching the two halves of
  // the check in `DefaultField`. The bad id is listed before id 1 to show that the conversion
  // carries on with the remaining fields.
  for (const std::uint32_t id : {0u, ::pbio::kMaxFieldId + 1}) {
    Schema_ComponentData* data = MakeData([](Pbio_Object* o) { Pbio_AddInt32(o, 1, 4); });
    const ConversionField schema[] = {Singular(id), Singular(1)};
    auto result = ConvertComponentDataIntoUpdate(data, schema);
    ASSERT_TRUE(result.ok()) << result.message();
    EXPECT_EQ(SerializedHex(result.value()->fields), "08 04");
    EXPECT_EQ(ClearedList(result.value()), std::vector<std::uint32_t>{id});
    DestroyComponentUpdate(result.value());
    DestroyRootValue(data);
  }
}

// Regression: a copy of the data's fields refused for depth failed the
// apply as "out of memory".
TEST(ApplyComponentUpdateToData, NestingTooDeepIsNamedAsSuch) {
  // One level deeper than may be written, so copying the untouched fields into the result is
  // refused. The operation notices because the result holds fewer records than it meant to keep.
  Schema_ComponentData* data =
      MakeData([](Pbio_Object* o) { ::pbio::testing::NestTo(o, ::pbio::kMaxDepth + 1); });
  Schema_ComponentUpdate* update = CreateComponentUpdate();
  Pbio_AddInt32(update->fields, 2, 5);
  Result<> applied = ApplyComponentUpdateToData(update, data);
  ASSERT_FALSE(applied.ok());
  EXPECT_EQ(std::string(applied.message().c_str()),
            std::string("cannot apply component update: ") + ::pbio::kErrorTooDeep);
  // The refused result was never swapped in, so the data still has its own top-level records.
  EXPECT_EQ(RootValueObject(data)->count, 2u);
  DestroyComponentUpdate(update);
  DestroyRootValue(data);
}

// Regression: once the deep levels of parsed data had been read, applying
// any update (even of an unrelated field) failed. Reading stops at the
// deepest writable level, so the data stays usable.
TEST(ApplyComponentUpdateToData, DeeplyNestedDataThatWasReadStillTakesUpdates) {
  // Starts with the innermost object, id 2 = 1, and wraps it from the inside out. Each pass puts
  // the bytes so far under id 1 of a new outer object.
  std::vector<std::uint8_t> wire = {0x10, 0x01};
  constexpr int kLevels = ::pbio::kMaxDepth + 100;
  for (int i = 0; i < kLevels; ++i) {
    std::vector<std::uint8_t> outer = {0x0a};
    // Writes the length as a varint, seven bits at a time with the lowest first, and sets the top
    // bit while more follow. A length of 200 becomes c8 01: 200 & 0x7f is 0x48, with 0x80 added,
    // then 200 >> 7 is 1. The test stands after the push so that a length below 128 still writes
    // its single byte.
    for (std::size_t n = wire.size(); ; n >>= 7) {
      outer.push_back(static_cast<std::uint8_t>(n >= 0x80 ? (n & 0x7f) | 0x80 : n));
      if (n < 0x80) break;
    }
    outer.insert(outer.end(), wire.begin(), wire.end());
    wire = std::move(outer);
  }
  Schema_ComponentData* data = CreateRootValue<Schema_ComponentData>();
  Pbio_Object* fields = RootValueObject(data);
  ASSERT_EQ(Pbio_MergeFromBuffer(fields, wire.data(), static_cast<std::uint32_t>(wire.size())), 1);
  Pbio_Object* level = fields;
  // Follows id 1 downwards through every level, well past the deepest one that can be opened. The
  // object reached does not matter, only the effect that the reading has on the root.
  for (int i = 0; i < kLevels; ++i) level = Pbio_GetObject(level, 1);
  EXPECT_STREQ(Pbio_GetError(fields), ::pbio::kErrorReadTooDeep);
  // The levels that could not be opened must still be counted in full, so the data would be
  // written at its original length.
  EXPECT_EQ(Pbio_GetWriteBufferLength(fields), wire.size());

  Schema_ComponentUpdate* update = CreateComponentUpdate();
  Pbio_AddInt32(update->fields, 2, 5);
  ASSERT_TRUE(ApplyComponentUpdateToData(update, data).ok());
  EXPECT_EQ(Pbio_GetInt32(fields, 2), 5);
  const std::vector<std::uint8_t> written = Serialize(fields);
  // The new field adds two bytes, 10 05. Id 1 is written before id 2, so the original input must
  // reappear unchanged as the front of the output.
  ASSERT_EQ(written.size(), wire.size() + 2);
  EXPECT_TRUE(std::equal(wire.begin(), wire.end(), written.begin()));
  // A full copy has to cope with the same depth, and must neither fail nor record an error on the
  // new root.
  Schema_ComponentData* copy = worker::c::Schema_CopyComponentData(data);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(Pbio_GetError(RootValueObject(copy)), nullptr);
  EXPECT_EQ(Serialize(RootValueObject(copy)), written);
  DestroyRootValue(copy);
  DestroyComponentUpdate(update);
  DestroyRootValue(data);
}

// The state expected of `into` after a merge: fields and events as hex, and the cleared ids in
// order.
struct MergeOutcome {
  std::string into_fields;
  std::vector<std::uint32_t> into_cleared;
  std::string into_events;
};

TEST(MergeComponentUpdateIntoUpdate, TheMergedInUpdateWins) {
  struct Case {
    const char* name;
    std::function<void(Schema_ComponentUpdate*)> from;
    std::function<void(Schema_ComponentUpdate*)> into;
    MergeOutcome want;
  };
  const Case cases[] = {
      {"set and cleared",
       [](Schema_ComponentUpdate* a) {
         // `from` sets id 1 and clears id 2, so both of `into`'s values for them, 3 and 8, are
         // dropped. Id 4 is untouched and stays. The cleared ids read {6, 2} because what remains
         // of `into` goes before what `from` brings.
         Pbio_AddInt32(a->fields, 1, 5);
         AddClearedField(a, 2);
       },
       [](Schema_ComponentUpdate* b) {
         Pbio_AddInt32(b->fields, 1, 3);
         Pbio_AddInt32(b->fields, 2, 8);
         Pbio_AddInt32(b->fields, 4, 1);
         AddClearedField(b, 6);
       },
       {"08 05 20 01", {6, 2}, ""}},
      {"events appended per id",
       [](Schema_ComponentUpdate* a) { Pbio_AddInt32(a->events, 1, 2); },
       [](Schema_ComponentUpdate* b) {
         // Id 1 has an event on both sides, and they join into one packed run with `into`'s 1
         // ahead of `from`'s 2. Id 3 occurs only in `into` and is kept as it is.
         Pbio_AddInt32(b->events, 1, 1);
         Pbio_AddInt32(b->events, 3, 3);
       },
       {"", {}, "0a 02 01 02 18 03"}},
      {"set in from un-clears into",
       [](Schema_ComponentUpdate* a) { Pbio_AddInt32(a->fields, 6, 1); },
       [](Schema_ComponentUpdate* b) { AddClearedField(b, 6); },
       {"30 01", {}, ""}},
      {"set and cleared in from comes out set",
       [](Schema_ComponentUpdate* a) {
         // Same precedence as in an apply: an id that `from` both sets and clears counts as set,
         // so it must not show up among the cleared ids.
         Pbio_AddInt32(a->fields, 2, 1);
         AddClearedField(a, 2);
       },
       [](Schema_ComponentUpdate*) {}, {"10 01", {}, ""}},
      {"empty into empty", [](Schema_ComponentUpdate*) {}, [](Schema_ComponentUpdate*) {},
       {"", {}, ""}},
  };
  for (const Case& c : cases) {
    Schema_ComponentUpdate* from = CreateComponentUpdate();
    Schema_ComponentUpdate* into = CreateComponentUpdate();
    c.from(from);
    c.into(into);
    // Recorded beforehand because a merge empties the fields and events of `from` but leaves its
    // cleared ids in place.
    const std::vector<std::uint32_t> from_cleared = ClearedList(from);
    ASSERT_TRUE(MergeComponentUpdateIntoUpdate(from, into).ok()) << c.name;
    EXPECT_EQ(SerializedHex(into->fields), c.want.into_fields) << c.name;
    EXPECT_EQ(ClearedList(into), c.want.into_cleared) << c.name;
    // Lookup by id and the number of stored entries are checked besides the listed order, so that
    // a stale or duplicate entry would be noticed.
    for (std::uint32_t id : c.want.into_cleared) EXPECT_TRUE(IsFieldCleared(into, id)) << c.name;
    EXPECT_EQ(into->cleared.size(), c.want.into_cleared.size()) << c.name;
    EXPECT_EQ(SerializedHex(into->events), c.want.into_events) << c.name;
    EXPECT_EQ(SerializedHex(from->fields), "") << c.name;
    EXPECT_EQ(SerializedHex(from->events), "") << c.name;
    EXPECT_EQ(ClearedList(from), from_cleared) << c.name;
    // The result does not depend on the merged-in update.
    DestroyComponentUpdate(from);
    EXPECT_EQ(SerializedHex(into->fields), c.want.into_fields) << c.name;
    DestroyComponentUpdate(into);
  }
}

// A received update's handle lies in its own root's first slab: merging
// into it must not free the block that holds the handle.
TEST(MergeComponentUpdateIntoUpdate, IntoAnUpdateWhoseHandleLiesInItsRoot) {
  // Declared before the updates, so their blocks are counted from the first one and the totals can
  // return to zero at the end.
  CountingAllocator counter;
  Schema_ComponentUpdate* from = CreateComponentUpdate();
  Schema_ComponentUpdate* into = CreateSizedComponentUpdate(64);
  ASSERT_NE(into, nullptr);
  Pbio_AddInt32(from->fields, 1, 5);
  AddClearedField(from, 2);
  Pbio_AddInt32(into->fields, 1, 3);
  Pbio_AddInt32(into->fields, 4, 1);
  Pbio_AddInt32(into->events, 1, 7);
  AddClearedField(into, 6);
  ASSERT_TRUE(MergeComponentUpdateIntoUpdate(from, into).ok());
  EXPECT_EQ(SerializedHex(into->fields), "08 05 20 01");
  EXPECT_EQ(ClearedList(into), (std::vector<std::uint32_t>{6, 2}));
  EXPECT_TRUE(IsFieldCleared(into, 2));
  EXPECT_EQ(SerializedHex(into->events), "08 07");
  // Merged again, and destroyed: every block goes back exactly once.
  Pbio_AddInt32(from->fields, 4, 9);
  // `from` now holds only the new value for id 4 and its old clearing of id 2. Id 1 therefore
  // keeps the 5 from the first merge while id 4 goes from 1 to 9.
  ASSERT_TRUE(MergeComponentUpdateIntoUpdate(from, into).ok());
  EXPECT_EQ(SerializedHex(into->fields), "08 05 20 09");
  // Only the handle's block is kept: the roots merged away are freed.
  const std::int64_t held = counter.outstanding_bytes();
  // `from` has no values left, but every merge still gives `into` a new root. If an old root were
  // kept, the outstanding bytes would grow with each round.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(MergeComponentUpdateIntoUpdate(from, into).ok());
  EXPECT_EQ(counter.outstanding_bytes(), held);
  DestroyComponentUpdate(from);
  DestroyComponentUpdate(into);
  EXPECT_EQ(counter.outstanding_bytes(), 0);
  EXPECT_EQ(counter.allocations(), counter.deallocations());
}

TEST(MergeComponentUpdateIntoUpdate, TwoGiBFieldFailsWithoutChangingEither) {
  Schema_ComponentUpdate* from = CreateComponentUpdate();
  Schema_ComponentUpdate* into = CreateComponentUpdate();
  static const std::uint8_t kByte = 0;
  Pbio_AddInt32(from->fields, 1, 5);
  // The same length as in the conversion test: with tag and length bytes it comes to exactly 2
  // GiB.
  Pbio_AddBytes(from->fields, 2, &kByte, 0x7ffffffau);
  Pbio_AddInt32(into->fields, 1, 3);
  AddClearedField(into, 4);
  EXPECT_FALSE(MergeComponentUpdateIntoUpdate(from, into).ok());
  EXPECT_EQ(Pbio_GetInt32(from->fields, 1), 5);
  EXPECT_EQ(Pbio_GetBytesLength(from->fields, 2), 0x7ffffffau);
  EXPECT_EQ(SerializedHex(into->fields), "08 03");
  EXPECT_EQ(ClearedList(into), (std::vector<std::uint32_t>{4}));
  // And the other way round.
  EXPECT_FALSE(MergeComponentUpdateIntoUpdate(into, from).ok());
  // Here the oversized field sits in the update that is split second, after the other was already
  // split, and the small update must still be intact.
  EXPECT_EQ(SerializedHex(into->fields), "08 03");
  DestroyComponentUpdate(from);
  DestroyComponentUpdate(into);
}

// Every allocation of each operation is made to fail in turn: each run
// either succeeds with the right result or fails with its inputs unchanged.
class AllOrNothing : public ::testing::Test {
 protected:
  static void FillData(Pbio_Object* o) {
    // The cast comes before the minus sign: negating the unsigned id would wrap to a large
    // positive number. A negative int64 takes ten bytes, so the 60 fields need 705 bytes with
    // their tags.
    for (std::uint32_t id = 1; id <= 60; ++id) Pbio_AddInt64(o, id, -static_cast<int>(id));
  }
  // Sets the 30 odd ids from 1 to 59, clears id 2 and adds one event. Applied to `FillData`'s 60
  // fields, this replaces 30, removes one and leaves 29 as they were.
  static void FillUpdate(Schema_ComponentUpdate* u) {
    for (std::uint32_t id = 1; id <= 60; id += 2) Pbio_AddInt64(u->fields, id, id);
    AddClearedField(u, 2);
    Pbio_AddInt32(u->events, 1, 1);
  }
  // Joins fields, events and cleared ids into one string, so a single comparison covers the whole
  // update. The bars keep a byte that moved from one part to another from going unnoticed.
  static std::string UpdateHex(const Schema_ComponentUpdate* u) {
    std::string out = SerializedHex(u->fields) + "|" + SerializedHex(u->events) + "|";
    for (std::uint32_t id : ClearedList(u)) out += std::to_string(id) + " ";
    return out;
  }

  // Calls run(false) once to count its allocations, then run(true) with
  // each of them failing in turn; run returns whether the operation failed.
  template <typename Run>
  void EachAllocationFails(Run run) {
    const std::int64_t before = counter_.allocations();
    // Has to come first: besides giving the count, it lets the callback record the result that
    // later runs are compared with.
    run(false);
    // The count covers the callback's setup and cleanup too, so it may exceed what the operation
    // itself allocates. For the higher numbers the operation may then finish normally, which is
    // why callbacks accept both outcomes.
    const std::int64_t total = counter_.allocations() - before;
    ASSERT_GT(total, 0);
    int failures = 0;
    for (std::int64_t failing = 1; failing <= total; ++failing) {
      // Kept in a member because `Arm` reads it inside the callback and the assertions print it to
      // identify the failing round.
      failing_ = failing;
      if (run(true)) ++failures;
    }
    // Without at least one failed run, the loop would have shown nothing about how failures are
    // handled.
    EXPECT_GT(failures, 0);
  }
  // Arms the failure (when asked) just before the operation.
  void Arm(bool fail) {
    if (fail) counter_.FailAllocationNumber(failing_);
  }
  // A far negative number, meant to match no later allocation, so the checks and the cleanup after
  // the operation run undisturbed.
  void Disarm() { counter_.FailAllocationNumber(-(1 << 30)); }

  CountingAllocator counter_;
  std::int64_t failing_ = 0;
  // Ids 1 to 3 are present in `FillData`, so id 3 keeps its integer and its bytes default goes
  // unused. Id 99 is absent, which brings the writing of a default into the conversion as well.
  const std::vector<ConversionField> schema_ = {Singular(1), Repeated(2),
                                                Singular(3, FieldDefault::kBytes),
                                                Singular(99, FieldDefault::kObject)};
};

TEST_F(AllOrNothing, Convert) {
  std::string want;
  EachAllocationFails([&](bool fail) {
    // Built before the failure is armed, so only the conversion can be hit.
    Schema_ComponentData* data = MakeData(FillData);
    const std::string before = SerializedHex(RootValueObject(data));
    Arm(fail);
    auto converted = ConvertComponentDataIntoUpdate(data, schema_);
    Disarm();
    const bool failed = !converted.ok();
    if (!fail) want = UpdateHex(converted.value());
    if (failed) {
      // The data must be in one of two states: all of its former bytes after a failure, or nothing
      // at all after a success.
      EXPECT_EQ(SerializedHex(RootValueObject(data)), before) << failing_;
    } else {
      EXPECT_EQ(UpdateHex(converted.value()), want) << failing_;
      EXPECT_EQ(SerializedHex(RootValueObject(data)), "") << failing_;
      DestroyComponentUpdate(converted.value());
    }
    DestroyRootValue(data);
    return failed;
  });
}

TEST_F(AllOrNothing, Apply) {
  std::string want;
  EachAllocationFails([&](bool fail) {
    Schema_ComponentData* data = MakeData(FillData);
    Schema_ComponentUpdate* update = CreateComponentUpdate();
    FillUpdate(update);
    const std::string before = SerializedHex(RootValueObject(data));
    Arm(fail);
    const bool failed = !ApplyComponentUpdateToData(update, data).ok();
    Disarm();
    // Must precede the comparison below, which would otherwise check the counting run against an
    // empty string.
    if (!fail) want = SerializedHex(RootValueObject(data));
    EXPECT_EQ(SerializedHex(RootValueObject(data)), failed ? before : want) << failing_;
    DestroyComponentUpdate(update);
    DestroyRootValue(data);
    return failed;
  });
}

TEST_F(AllOrNothing, Merge) {
  std::string want;
  EachAllocationFails([&](bool fail) {
    Schema_ComponentUpdate* from = CreateComponentUpdate();
    Schema_ComponentUpdate* into = CreateComponentUpdate();
    FillUpdate(from);
    // Id 200 is new to `into`, while id 7 is already set by `FillUpdate` and is now cleared as
    // well, so it still comes out set.
    Pbio_AddInt32(from->fields, 200, 1);
    AddClearedField(from, 7);
    FillUpdate(into);
    const std::string from_before = UpdateHex(from);
    const std::string into_before = UpdateHex(into);
    Arm(fail);
    const bool failed = !MergeComponentUpdateIntoUpdate(from, into).ok();
    Disarm();
    if (!fail) want = UpdateHex(into);
    if (failed) {
      // Both updates are compared, as a merge changes both: it empties `from` and gives `into` a
      // new root, but only once the merged update is complete.
      EXPECT_EQ(UpdateHex(from), from_before) << failing_;
      EXPECT_EQ(UpdateHex(into), into_before) << failing_;
    } else {
      EXPECT_EQ(UpdateHex(into), want) << failing_;
    }
    DestroyComponentUpdate(from);
    DestroyComponentUpdate(into);
    return failed;
  });
}

TEST_F(AllOrNothing, NothingLeaks) {
  {
    // The inner block ends before the count is read, so the locals are gone by then and any bytes
    // still outstanding were left behind by the conversion or the destroy calls.
    Schema_ComponentData* data = MakeData(FillData);
    auto converted = ConvertComponentDataIntoUpdate(data, schema_);
    DestroyComponentUpdate(converted.value());
    DestroyRootValue(data);
  }
  EXPECT_EQ(counter_.outstanding_bytes(), 0);
}

}  // namespace
}  // namespace quendalith
