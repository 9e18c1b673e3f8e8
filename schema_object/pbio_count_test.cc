// Kept field counts: a loop that counts a field before every indexed read
// stays linear, and a kept count never outlives a change of the object.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "schema_object/pbio.h"
#include "schema_object/testing/pbio.h"

namespace pbio {
namespace {

using testing::ScopedRoot;

constexpr std::uint32_t kId = 3;

// The count of every interpretation, read on a copy whose cursor and kept
// count were never used.
struct Counts {
  std::uint32_t objects, bytes, varints, fixed32, fixed64;
  bool operator==(const Counts&) const = default;
};
Counts CountsOf(const Pbio_Object* object) {
  return Counts{Pbio_GetObjectCount(object, kId), Pbio_GetBytesCount(object, kId),
                Pbio_GetInt32Count(object, kId), Pbio_GetFixed32Count(object, kId),
                Pbio_GetFixed64Count(object, kId)};
}
Counts FreshCountsOf(const Pbio_Object* object) {
  ScopedRoot copy_root;
  Pbio_Object* copy = Pbio_AllocateObject(copy_root.object());
  Pbio_ShallowCopy(object, copy);
  return CountsOf(copy);
}

// One wire record of field 3 holding the bytes 08 01 (as a message: field 1
// = 1; as varints: 8, 1; as fixed: nothing).
const std::uint8_t kWireEntry[] = {0x1a, 0x02, 0x08, 0x01};
const std::uint8_t kEntryBody[] = {0x08, 0x01};
const std::uint32_t kFixed[] = {7, 8};

// Fills an object with a mix of records of field 3 (and neighbours).
void Fill(Pbio_Object* object) {
  Pbio_AddInt32(object, 1, 5);
  Pbio_AddBytes(object, kId, kEntryBody, sizeof kEntryBody);
  (void)Pbio_AddNewObject(object, kId);
  Pbio_AddFixed32List(object, kId, kFixed, 2);
  Pbio_AddInt32(object, kId, 9);
  Pbio_AddBytes(object, kId, kEntryBody, sizeof kEntryBody);
  Pbio_AddInt32(object, 7, 5);
}

TEST(PbioCount, KeptCountsFollowEveryChangeOfTheObject) {
  struct Case {
    const char* name;
    std::function<void(Pbio_Object*)> change;
  };
  const Case cases[] = {
      {"add an object", [](Pbio_Object* o) { (void)Pbio_AddNewObject(o, kId); }},
      {"add an object of a lower id", [](Pbio_Object* o) { (void)Pbio_AddNewObject(o, 2); }},
      {"add a given object",
       [](Pbio_Object* o) { Pbio_AddObject(o, kId, Pbio_AllocateObject(o)); }},
      {"add bytes", [](Pbio_Object* o) { Pbio_AddBytes(o, kId, kEntryBody, 2); }},
      {"add a varint", [](Pbio_Object* o) { Pbio_AddInt32(o, kId, 4); }},
      {"add a fixed list", [](Pbio_Object* o) { Pbio_AddFixed32List(o, kId, kFixed, 2); }},
      {"add a fixed64", [](Pbio_Object* o) { Pbio_AddFixed64(o, kId, 4); }},
      {"clear the field", [](Pbio_Object* o) { Pbio_ClearField(o, kId); }},
      {"clear another field", [](Pbio_Object* o) { Pbio_ClearField(o, 1); }},
      {"clear the object", [](Pbio_Object* o) { Pbio_Clear(o); }},
      {"merge wire bytes",
       [](Pbio_Object* o) { (void)Pbio_MergeFromBuffer(o, kWireEntry, sizeof kWireEntry); }},
      {"merge wire bytes behind the last record",
       [](Pbio_Object* o) {
         Pbio_ClearField(o, 7);
         (void)CountsOf(o);
         (void)Pbio_GetObjectCount(o, kId);
         (void)Pbio_MergeFromBuffer(o, kWireEntry, sizeof kWireEntry);
       }},
      {"merge wire bytes of a lower id",
       [](Pbio_Object* o) {
         static const std::uint8_t kLower[] = {0x12, 0x00, 0x1a, 0x00};
         (void)Pbio_MergeFromBuffer(o, kLower, sizeof kLower);
       }},
      {"open bytes as an object", [](Pbio_Object* o) { (void)Pbio_IndexObject(o, kId, 0); }},
      {"open the last bytes as an object",
       [](Pbio_Object* o) { (void)Pbio_IndexObject(o, kId, 2); }},
      {"merge the occurrences", [](Pbio_Object* o) { (void)Pbio_GetObject(o, kId); }},
      {"copy a field in", [](Pbio_Object* o) {
         ScopedRoot source;
         Fill(source.object());
         Pbio_ShallowCopyField(source.object(), o, kId);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedRoot root;
    Pbio_Object* object = root.object();
    Fill(object);
    // Every interpretation counted (and kept) before the change, and each
    // one kept last before the change in turn.
    for (int kept = 0; kept < 5; ++kept) {
      ScopedRoot again;
      Fill(again.object());
      Pbio_Object* target = again.object();
      (void)CountsOf(target);
      switch (kept) {
        case 0: (void)Pbio_GetObjectCount(target, kId); break;
        case 1: (void)Pbio_GetBytesCount(target, kId); break;
        case 2: (void)Pbio_GetInt32Count(target, kId); break;
        case 3: (void)Pbio_GetFixed32Count(target, kId); break;
        default: (void)Pbio_GetFixed64Count(target, kId); break;
      }
      c.change(target);
      const Counts fresh = FreshCountsOf(target);
      EXPECT_EQ(CountsOf(target), fresh) << "kept " << kept;
      EXPECT_EQ(CountsOf(target), fresh) << "kept " << kept << ", counted twice";
    }
  }
}

// Counting before each read (as a loop `i < count` does) must not send the
// next read back to the field's first record.
TEST(PbioCount, CountingKeepsTheCursorOfAnAscendingRead) {
  ScopedRoot root;
  Pbio_Object* object = root.object();
  std::vector<std::uint8_t> wire;
  for (int i = 0; i < 50; ++i) wire.insert(wire.end(), kWireEntry, kWireEntry + 4);
  ASSERT_EQ(Pbio_MergeFromBuffer(object, wire.data(), static_cast<std::uint32_t>(wire.size())), 1);
  for (std::uint32_t i = 0; i < Pbio_GetObjectCount(object, kId); ++i) {
    ASSERT_EQ(Pbio_GetInt32(Pbio_IndexObject(object, kId, i), 1), 1);
    (void)Pbio_GetObjectCount(object, kId);
    EXPECT_EQ(object->cursor.element_index, i);
    EXPECT_EQ(object->cursor.record_index, i);
  }
  // The same for the elements of one packed run.
  ScopedRoot packed_root;
  Pbio_Object* packed = packed_root.object();
  std::vector<std::uint8_t> run(300, 0x05);
  Pbio_AddBytes(packed, kId, run.data(), static_cast<std::uint32_t>(run.size()));
  for (std::uint32_t i = 0; i < Pbio_GetInt32Count(packed, kId); ++i) {
    ASSERT_EQ(Pbio_IndexInt32(packed, kId, i), 5);
    (void)Pbio_GetInt32Count(packed, kId);
    EXPECT_EQ(packed->cursor.element_index, i);
    EXPECT_EQ(packed->cursor.byte_offset, i);
  }
}

// Quadratic reads of a million elements would not end within the test's
// time limit; linear ones take a moment.
TEST(PbioCount, CountedIndexedReadsOfAMillionElementsEnd) {
  constexpr std::uint32_t kElements = 1000000;
  std::vector<std::uint8_t> wire;
  wire.reserve(kElements * 4);
  for (std::uint32_t i = 0; i < kElements; ++i) wire.insert(wire.end(), kWireEntry, kWireEntry + 4);
  ScopedRoot root;
  Pbio_Object* object = root.object();
  ASSERT_EQ(Pbio_MergeFromBuffer(object, wire.data(), static_cast<std::uint32_t>(wire.size())), 1);
  std::uint64_t ones = 0;
  for (std::uint32_t i = 0; i < Pbio_GetObjectCount(object, kId); ++i) {
    ones += Pbio_GetInt32(Pbio_IndexObject(object, kId, i), 1);
  }
  EXPECT_EQ(ones, kElements);
  // The records are objects now: read as bytes there are none, while their
  // count as objects is unchanged.
  EXPECT_EQ(Pbio_GetBytesCount(object, kId), 0u);
  EXPECT_EQ(Pbio_GetObjectCount(object, kId), kElements);

  ScopedRoot bytes_root;
  Pbio_Object* bytes = bytes_root.object();
  ASSERT_EQ(Pbio_MergeFromBuffer(bytes, wire.data(), static_cast<std::uint32_t>(wire.size())), 1);
  std::uint64_t length = 0;
  for (std::uint32_t i = 0; i < Pbio_GetBytesCount(bytes, kId); ++i) {
    length += Pbio_IndexBytesLength(bytes, kId, i);
  }
  EXPECT_EQ(length, 2u * kElements);
  std::uint64_t varints = 0;
  for (std::uint32_t i = 0; i < Pbio_GetInt32Count(bytes, kId); ++i) {
    varints += static_cast<std::uint64_t>(Pbio_IndexInt32(bytes, kId, i));
  }
  EXPECT_EQ(varints, 9u * kElements);
}

}  // namespace
}  // namespace pbio
