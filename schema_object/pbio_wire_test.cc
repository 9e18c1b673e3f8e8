#include "schema_object/pbio_wire.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <algorithm>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "schema_object/pbio.h"
#include "schema_object/testing/pbio.h"

namespace pbio {
namespace {

using testing::FromHex;
using testing::Hex;
using testing::ScopedRoot;
using testing::Serialize;

TEST(PbioVarint, LengthsAndRoundTrips) {
  const std::vector<std::pair<std::uint64_t, std::uint32_t>> cases = {
      {0, 1}, {127, 1}, {128, 2}, {16383, 2}, {16384, 3}, {(1ull << 35) - 1, 5},
      {1ull << 35, 6}, {(1ull << 63) - 1, 9}, {1ull << 63, 10}, {UINT64_MAX, 10}};
  for (const auto& [value, length] : cases) {
    EXPECT_EQ(VarintLength(value), length) << value;
    std::uint8_t buffer[10];
    std::uint8_t* start = WriteVarint(value, buffer + 10);
    EXPECT_EQ(buffer + 10 - start, static_cast<std::ptrdiff_t>(length));
    const std::uint8_t* cursor = start;
    std::uint64_t back = 0;
    ASSERT_TRUE(ReadVarint(cursor, buffer + 10, back));
    EXPECT_EQ(back, value);
    EXPECT_EQ(cursor, buffer + 10);
  }
}

struct EncodeCase {
  const char* name;
  std::function<void(Pbio_Object*)> build;
  const char* hex;
};

const std::int32_t kOneTwoThree[] = {1, 2, 3};
const std::int32_t kSeven[] = {7};
const std::uint8_t kAbc[] = {0x61, 0x62, 0x63};
const std::uint8_t kBools[] = {0, 2};
const std::int32_t kMinusOne[] = {-1};
const float kFloats[] = {1.0f, -2.0f};

TEST(PbioWire, EncodesAsTheLibraryPacksAndWidens) {
  const EncodeCase cases[] = {
      {"empty", [](Pbio_Object*) {}, ""},
      {"int32 150", [](Pbio_Object* o) { Pbio_AddInt32(o, 1, 150); }, "08 96 01"},
      {"int32 -1 takes five bytes", [](Pbio_Object* o) { Pbio_AddInt32(o, 1, -1); },
       "08 ff ff ff ff 0f"},
      {"int64 -1 takes ten", [](Pbio_Object* o) { Pbio_AddInt64(o, 1, -1); },
       "08 ff ff ff ff ff ff ff ff ff 01"},
      {"two singles pack", [](Pbio_Object* o) { Pbio_AddInt32(o, 1, 1); Pbio_AddInt32(o, 1, 2); },
       "0a 02 01 02"},
      {"list packs", [](Pbio_Object* o) { Pbio_AddInt32List(o, 1, kOneTwoThree, 3); },
       "0a 03 01 02 03"},
      {"one-element list is unpacked", [](Pbio_Object* o) { Pbio_AddInt32List(o, 1, kSeven, 1); },
       "08 07"},
      {"empty list writes nothing", [](Pbio_Object* o) { Pbio_AddInt32List(o, 1, kSeven, 0); }, ""},
      {"two empty lists pack to nothing",
       [](Pbio_Object* o) { Pbio_AddInt32List(o, 1, kSeven, 0); Pbio_AddInt32List(o, 1, kSeven, 0); },
       "0a 00"},
      {"two fixed32 pack",
       [](Pbio_Object* o) { Pbio_AddFixed32(o, 2, 1); Pbio_AddFixed32(o, 2, 0x04030201); },
       "12 08 01 00 00 00 01 02 03 04"},
      {"different wire types stay unpacked",
       [](Pbio_Object* o) { Pbio_AddInt32(o, 1, 5); Pbio_AddFixed32(o, 1, 6); },
       "08 05 0d 06 00 00 00"},
      {"bytes", [](Pbio_Object* o) { Pbio_AddBytes(o, 3, kAbc, 3); }, "1a 03 61 62 63"},
      {"empty bytes", [](Pbio_Object* o) { Pbio_AddBytes(o, 3, nullptr, 0); }, "1a 00"},
      {"bool list", [](Pbio_Object* o) { Pbio_AddBoolList(o, 1, kBools, 2); }, "0a 02 00 01"},
      {"sint32 list zigzags", [](Pbio_Object* o) { Pbio_AddSint32List(o, 1, kMinusOne, 1); }, "08 01"},
      {"sint64 single", [](Pbio_Object* o) { Pbio_AddSint64(o, 1, -2); }, "08 03"},
      {"float list", [](Pbio_Object* o) { Pbio_AddFloatList(o, 4, kFloats, 2); },
       "22 08 00 00 80 3f 00 00 00 c0"},
      {"double", [](Pbio_Object* o) { Pbio_AddDouble(o, 1, 1.0); }, "09 00 00 00 00 00 00 f0 3f"},
      {"sfixed64", [](Pbio_Object* o) { Pbio_AddSfixed64(o, 1, -1); }, "09 ff ff ff ff ff ff ff ff"},
      {"ids ascending whatever the order",
       [](Pbio_Object* o) { Pbio_AddUint32(o, 2, 2); Pbio_AddUint32(o, 1, 1); }, "08 01 10 02"},
      {"nested object", [](Pbio_Object* o) { Pbio_AddInt32(Pbio_AddNewObject(o, 2), 1, 150); },
       "12 03 08 96 01"},
      {"empty nested object", [](Pbio_Object* o) { Pbio_AddNewObject(o, 2); }, "12 00"},
      {"largest field id", [](Pbio_Object* o) { Pbio_AddBool(o, kMaxFieldId, 1); },
       "f8 ff ff ff 0f 01"},
  };
  for (const EncodeCase& c : cases) {
    ScopedRoot root;
    c.build(root.object());
    bool ok = false;
    EXPECT_EQ(Hex(Serialize(root.object(), &ok)), c.hex) << c.name;
    EXPECT_TRUE(ok) << c.name;
    EXPECT_EQ(Pbio_GetError(root.object()), nullptr) << c.name;
  }
}

TEST(PbioWire, EmptyObjectWritesZeroBytesIntoNoBuffer) {
  ScopedRoot root;
  EXPECT_EQ(Pbio_GetWriteBufferLength(root.object()), 0u);
  EXPECT_EQ(Pbio_WriteToBuffer(root.object(), nullptr, 0), 1);
}

// Writes `length` bytes into a buffer with guard bytes on both sides; fails
// the test when anything outside [buffer, buffer + length) changed. With
// `untouched`, the buffer itself must keep its filler too.
std::uint8_t GuardedWrite(const Pbio_Object* object, std::uint32_t length, bool untouched) {
  constexpr std::size_t kGuard = 16;
  constexpr std::uint8_t kFill = 0xee;
  std::vector<std::uint8_t> buffer(kGuard + length + kGuard, kFill);
  const std::uint8_t result = Pbio_WriteToBuffer(object, buffer.data() + kGuard, length);
  for (std::size_t i = 0; i < buffer.size(); ++i) {
    const bool inside = i >= kGuard && i < kGuard + length;
    if (inside && !untouched) continue;
    EXPECT_EQ(buffer[i], kFill) << "byte " << static_cast<std::ptrdiff_t>(i - kGuard)
                                << " written with length " << length;
  }
  return result;
}

TEST(PbioWire, WritesOnlyWithTheMeasuredLength) {
  ScopedRoot root;
  Pbio_Object* object = root.object();
  static const std::int64_t kList[] = {1, -1, 300};
  static const std::uint8_t kText[] = {'a', 'b'};
  Pbio_AddInt32(object, 1, 150);
  Pbio_AddInt64List(object, 2, kList, 3);
  Pbio_AddBytes(object, 3, kText, 2);
  Pbio_Object* child = Pbio_AddNewObject(object, 4);
  Pbio_AddFixed32(child, 1, 7);
  Pbio_AddFixed32(child, 1, 8);
  Pbio_AddDouble(object, 5, 1.0);
  const std::uint32_t measured = Pbio_GetWriteBufferLength(object);
  ASSERT_EQ(measured, 3u + 15 + 4 + 12 + 9);
  // Every other length is refused before the buffer is touched: right after
  // measuring, and when another object was measured in between.
  for (bool measured_other : {false, true}) {
    if (measured_other) (void)Pbio_GetWriteBufferLength(child);
    for (std::uint32_t length = 0; length <= measured + 3; ++length) {
      if (length == measured) continue;
      EXPECT_EQ(GuardedWrite(object, length, true), 0) << length;
      EXPECT_STREQ(Pbio_GetError(object), kErrorLengthMismatch);
    }
  }
  std::vector<std::uint8_t> exact(measured);
  EXPECT_EQ(Pbio_WriteToBuffer(object, exact.data(), measured), 1);
  EXPECT_EQ(Hex(exact),
            "08 96 01 12 0d 01 ff ff ff ff ff ff ff ff ff 01 ac 02 1a 02 61 62 22 0a 0a 08 07 00 "
            "00 00 08 00 00 00 29 00 00 00 00 00 00 f0 3f");
  EXPECT_EQ(GuardedWrite(object, measured, false), 1);
}

// The measure a write may skip is a thread's note of the last object
// measured, not a record in the root: a note about an object since freed (a
// new root in the same block) or about an object that has since changed
// must never refuse the right length.
TEST(PbioWire, ALeftoverMeasureNeverRefusesTheRightLength) {
  // Every root here takes the same block, so its root object has the same
  // address.
  struct SameBlock {
    alignas(16) std::uint8_t bytes[1024];
    static void* Allocate(std::uint64_t size, void* user) {
      return size <= sizeof bytes ? static_cast<SameBlock*>(user)->bytes : nullptr;
    }
    static void Free(void*, std::uint64_t, void*) {}
  } block;
  Pbio_Root* first = Pbio_Create2(&SameBlock::Allocate, &SameBlock::Free, &block);
  ASSERT_NE(first, nullptr);
  Pbio_AddInt32(Pbio_GetRootObject(first), 1, 1);
  ASSERT_EQ(Pbio_GetWriteBufferLength(Pbio_GetRootObject(first)), 2u);
  Pbio_Destroy(first);
  Pbio_Root* second = Pbio_Create2(&SameBlock::Allocate, &SameBlock::Free, &block);
  ASSERT_EQ(Pbio_GetRootObject(second), Pbio_GetRootObject(first));
  Pbio_AddInt32(Pbio_GetRootObject(second), 1, 300);
  std::uint8_t three[3] = {};
  EXPECT_EQ(Pbio_WriteToBuffer(Pbio_GetRootObject(second), three, 3), 1);
  EXPECT_EQ(Hex({three, three + 3}), "08 ac 02");
  EXPECT_EQ(Pbio_GetError(Pbio_GetRootObject(second)), nullptr);
  Pbio_Destroy(second);

  // Measured too deep, then cut back within the limit.
  ScopedRoot root;
  testing::NestTo(root.object(), kMaxDepth + 1);
  ASSERT_EQ(Pbio_GetWriteBufferLength(root.object()), 0x80000000u);
  Pbio_ClearField(root.object(), 1);
  Pbio_ClearField(root.object(), 2);
  Pbio_AddBool(root.object(), 2, 1);
  std::uint8_t two[2] = {};
  EXPECT_EQ(Pbio_WriteToBuffer(root.object(), two, 2), 1);
  EXPECT_EQ(Hex({two, two + 2}), "10 01");
}

// Each case measures, then changes the object or the array it references
// so that the encoding no longer has the measured length, and writes with
// the length measured before. A change made through the object model is
// seen before the buffer is touched; a referenced array changed behind the
// object's back (which callers must not do) is only found while writing,
// and even then nothing is written outside the buffer.
TEST(PbioWire, ObjectChangedAfterMeasuringIsRefusedWithoutWriting) {
  struct Case {
    const char* name;
    void (*change)(Pbio_Object* object, std::int32_t* array);
    bool seen_before_writing;
  };
  const Case cases[] = {
      {"array values widened", [](Pbio_Object*, std::int32_t* a) { a[0] = a[1] = a[2] = -1; },
       false},
      {"array values narrowed", [](Pbio_Object*, std::int32_t* a) { a[2] = 0; }, false},
      {"field added", [](Pbio_Object* o, std::int32_t*) { Pbio_AddInt64(o, 7, -1); }, true},
      {"field added to the nested object",
       [](Pbio_Object* o, std::int32_t*) { Pbio_AddInt64(Pbio_GetObject(o, 3), 1, -1); }, true},
      {"field cleared", [](Pbio_Object* o, std::int32_t*) { Pbio_ClearField(o, 2); }, true},
      {"object cleared", [](Pbio_Object* o, std::int32_t*) { Pbio_Clear(o); }, true},
      {"field cleared in the nested object",
       [](Pbio_Object* o, std::int32_t*) { Pbio_ClearField(Pbio_GetObject(o, 3), 1); }, true},
      // Read back as an object, the nested bytes lose their padded varint.
      {"nested bytes opened",
       [](Pbio_Object* o, std::int32_t*) { (void)Pbio_GetObject(o, 4); }, true},
  };
  static const std::uint8_t kPadded[] = {0x08, 0x81, 0x00};  // 1: 1, in two bytes
  for (const Case& c : cases) {
    ScopedRoot root;
    Pbio_Object* object = root.object();
    std::int32_t array[] = {300, 5, 1000};
    Pbio_AddInt32List(object, 1, array, 3);
    Pbio_AddInt32List(object, 2, array, 1);
    Pbio_AddInt32(Pbio_AddNewObject(object, 3), 1, 7);
    Pbio_AddBytes(object, 4, kPadded, sizeof kPadded);
    const std::uint32_t measured = Pbio_GetWriteBufferLength(object);
    c.change(object, array);
    EXPECT_EQ(GuardedWrite(object, measured, c.seen_before_writing), 0) << c.name;
    EXPECT_STREQ(Pbio_GetError(object), kErrorLengthMismatch) << c.name;
  }
}

// Measured at 5 bytes, then a field cleared: a write with length 5 used to
// put the remaining field (10 07) at the end of the buffer and then fail.
TEST(PbioWire, WriteWithALengthMeasuredBeforeAClearLeavesTheBufferAlone) {
  ScopedRoot root;
  Pbio_Object* object = root.object();
  Pbio_AddInt32(object, 1, 300);
  Pbio_AddInt32(object, 2, 7);
  ASSERT_EQ(Pbio_GetWriteBufferLength(object), 5u);
  Pbio_ClearField(object, 1);
  std::uint8_t buffer[5] = {0xee, 0xee, 0xee, 0xee, 0xee};
  EXPECT_EQ(Pbio_WriteToBuffer(object, buffer, 5), 0);
  EXPECT_STREQ(Pbio_GetError(object), kErrorLengthMismatch);
  EXPECT_EQ(Hex({buffer, buffer + 5}), "ee ee ee ee ee");
  std::uint8_t two[2] = {};
  EXPECT_EQ(Pbio_WriteToBuffer(object, two, 2), 1);
  EXPECT_EQ(Hex({two, two + 2}), "10 07");
}

TEST(PbioWire, ObjectsOf2GiBAreRefusedWithTheExactText) {
  ScopedRoot root;
  Pbio_Object* object = root.object();
  // Fixed-width arrays are measured from their count alone: nothing is read.
  static const std::uint64_t kDummy = 0;
  Pbio_AddFixed64List(object, 1, &kDummy, 0x0fffffff);  // just below 2 GiB
  EXPECT_EQ(Pbio_GetWriteBufferLength(object), 0x7ffffff8u + 1 + 5);
  Pbio_AddFixed64List(object, 1, &kDummy, 0xffffffff);  // far beyond 32 bits
  EXPECT_EQ(Pbio_GetWriteBufferLength(object), 0x80000000u);
  EXPECT_EQ(Pbio_GetError(object), nullptr);
  std::uint8_t small[8] = {};
  EXPECT_EQ(Pbio_WriteToBuffer(object, small, 0x80000000u), 0);
  EXPECT_STREQ(Pbio_GetError(object),
               "serialized length of object exceeds 2GB maximum; it cannot be serialized");
  Pbio_Root* other = Pbio_Create();
  EXPECT_EQ(Pbio_WriteToBuffer(Pbio_GetRootObject(other), small, 8), 0);  // length mismatch
  Pbio_Object* big = Pbio_GetRootObject(other);
  Pbio_Clear(big);
  Pbio_AddFixed64List(big, 1, &kDummy, 0x10000000);
  EXPECT_EQ(Pbio_GetWriteBufferLength(big), 0x80000000u);
  EXPECT_EQ(Pbio_WriteToBuffer(big, small, 8), 0);  // nothing read or written
  EXPECT_STREQ(Pbio_GetError(big), kErrorLengthMismatch);
  Pbio_Destroy(other);
}

TEST(PbioWire, NestingDeeperThanTheLimitIsRefused) {
  for (int depth : {99, kMaxDepth, kMaxDepth + 1, kMaxDepth + 9}) {
    ScopedRoot root;
    if (depth <= kMaxDepth) {
      Pbio_Object* object = root.object();
      for (int i = 0; i < depth; ++i) object = Pbio_AddNewObject(object, 1);
      Pbio_AddBool(object, 2, 1);
    } else {
      testing::NestTo(root.object(), depth);
    }
    bool ok = false;
    const std::vector<std::uint8_t> bytes = Serialize(root.object(), &ok);
    EXPECT_EQ(ok, depth <= kMaxDepth) << depth;
    if (depth > kMaxDepth) {
      EXPECT_EQ(Pbio_GetWriteBufferLength(root.object()), 0x80000000u);
      EXPECT_STREQ(Pbio_GetError(root.object()), kErrorTooDeep);
    } else {
      // Parse it back and walk down again.
      ScopedRoot back;
      ASSERT_EQ(Pbio_MergeFromBuffer(back.object(), bytes.data(), bytes.size()), 1);
      Pbio_Object* level = back.object();
      for (int i = 0; i < depth; ++i) level = Pbio_GetObject(level, 1);
      EXPECT_EQ(Pbio_GetBool(level, 2), 1);
    }
  }
}

struct ParseCase {
  const char* hex;
  const char* error;  // null: success
  std::uint64_t records;
};

const ParseCase kParseCases[] = {
      {"08 96 01", nullptr, 1},
      {"0a 05 61", kErrorInvalidLength, 0},
      {"08", kErrorCorruptedData, 0},
      {"80 80 80 80 10", kErrorInvalidFieldId, 0},
      {"0b", kErrorInvalidWireType, 0},
      {"0c", kErrorInvalidWireType, 0},
      {"0e", kErrorInvalidWireType, 0},
      {"0f", kErrorInvalidWireType, 0},
      {"08 01 0b", kErrorInvalidWireType, 1},
      {"08 01 10 ff ff ff ff ff ff ff ff ff 7f", nullptr, 2},
      {"08 ff ff ff ff ff ff ff ff ff 80 01", kErrorCorruptedData, 0},
      {"09 01 02 03 04 05 06 07", kErrorCorruptedData, 0},
      {"0d 01 02 03", kErrorCorruptedData, 0},
      {"0a", kErrorCorruptedData, 0},
      {"0a 80", kErrorCorruptedData, 0},
      {"0a ff ff ff ff ff ff ff ff 7f", kErrorInvalidLength, 0},
      {"0a 00", nullptr, 1},
      // The largest tag that fits in 32 bits, written with padding bytes.
      {"fd ff ff ff 0f 00 00 00 00", nullptr, 1},
      {"88 80 80 80 80 80 80 80 80 00 01", nullptr, 1},
      // Field number 0 is never valid, whatever the wire type or padding.
      {"00 01", kErrorInvalidFieldId, 0},
      {"02 00", kErrorInvalidFieldId, 0},
      {"05 01 02 03 04", kErrorInvalidFieldId, 0},
      {"80 80 80 80 80 80 80 80 80 00 01", kErrorInvalidFieldId, 0},
      {"08 01 07", kErrorInvalidFieldId, 1},
      {"08 01 00 00 00", kErrorInvalidFieldId, 1},
      {"ff ff ff ff ff ff ff ff ff 01", kErrorInvalidFieldId, 0},
};

// Each case alone, and behind 24 bytes of well-formed fields (ids 16 to 23),
// where the parser's unchecked path reads the bytes first: same verdict,
// same text, and the fields before the fault kept.
TEST(PbioWire, ParsesUntrustedBytesAndNamesEachFault) {
  const std::vector<std::uint8_t> prefix =
      FromHex("80 01 05 88 01 05 90 01 05 98 01 05 a0 01 05 a8 01 05 b0 01 05 b8 01 05");
  for (const bool behind_prefix : {false, true}) {
    for (const ParseCase& c : kParseCases) {
      SCOPED_TRACE(std::string(c.hex) + (behind_prefix ? " behind a prefix" : ""));
      ScopedRoot root;
      std::vector<std::uint8_t> bytes = behind_prefix ? prefix : std::vector<std::uint8_t>{};
      const std::vector<std::uint8_t> tail = FromHex(c.hex);
      bytes.insert(bytes.end(), tail.begin(), tail.end());
      const std::uint8_t result = Pbio_MergeFromBuffer(root.object(), bytes.data(), bytes.size());
      EXPECT_EQ(result, c.error == nullptr ? 1 : 0);
      if (c.error == nullptr) {
        EXPECT_EQ(Pbio_GetError(root.object()), nullptr);
      } else {
        EXPECT_STREQ(Pbio_GetError(root.object()), c.error);
      }
      EXPECT_EQ(root.object()->count, c.records + (behind_prefix ? 8 : 0));
      for (std::uint64_t r = 1; r < root.object()->count; ++r) {
        EXPECT_LE(root.object()->records[r - 1].field_id, root.object()->records[r].field_id);
      }
    }
  }
}

// A malformed tail behind many well-formed fields: a message that fills the
// parser's stack room (128 records, 256 run values, 128 fixed32 run values)
// is counted and parsed again in place, and that pass must name the fault
// just as the short message does, at the top level and when a nested
// message is opened. The fields before the fault are kept in both.
TEST(PbioWire, MalformedTailIsRefusedBehindAnyNumberOfFields) {
  struct Shape {
    const char* name;
    std::string (*field)(int i);  // field i of the well-formed prefix, as hex
  };
  const Shape shapes[] = {
      {"ids 1, 2, 1, 2", [](int i) { return std::string(i % 2 == 0 ? "08 01 " : "10 01 "); }},
      {"runs of two varints", [](int i) { return std::string(i / 2 % 2 == 0 ? "08 01 " : "10 01 "); }},
      {"one run of varints", [](int) { return std::string("08 01 "); }},
      {"runs of two fixed32",
       [](int i) { return std::string(i / 2 % 2 == 0 ? "0d 01 00 00 00 " : "15 01 00 00 00 "); }},
      {"bytes", [](int i) { return std::string(i % 2 == 0 ? "1a 00 " : "22 01 61 "); }},
  };
  struct Tail {
    const char* hex;
    const char* error;
  };
  const Tail tails[] = {
      {"08", kErrorCorruptedData},         // a lone tag
      {"0b", kErrorInvalidWireType},       // wire type 3
      {"12 7f", kErrorInvalidLength},      // a length past the end
      {"08 80", kErrorCorruptedData},      // a varint cut short
      {"00 01", kErrorInvalidFieldId},     // field number 0
  };
  for (const Shape& shape : shapes) {
    for (const int fields : {1, 126, 127, 128, 129, 130, 196, 255, 256, 257, 260, 5000}) {
      std::string prefix_hex;
      for (int i = 0; i < fields; ++i) prefix_hex += shape.field(i);
      const std::vector<std::uint8_t> prefix = FromHex(prefix_hex);
      ScopedRoot alone;
      ASSERT_EQ(Pbio_MergeFromBuffer(alone.object(), prefix.data(), prefix.size()), 1);
      const std::vector<std::uint8_t> expected = Serialize(alone.object());
      for (const Tail& tail : tails) {
        SCOPED_TRACE(std::string(shape.name) + ", " + std::to_string(fields) + " fields, then " +
                     tail.hex);
        std::vector<std::uint8_t> bytes = prefix;
        const std::vector<std::uint8_t> tail_bytes = FromHex(tail.hex);
        bytes.insert(bytes.end(), tail_bytes.begin(), tail_bytes.end());

        ScopedRoot top;
        EXPECT_EQ(Pbio_MergeFromBuffer(top.object(), bytes.data(), bytes.size()), 0);
        EXPECT_STREQ(Pbio_GetError(top.object()), tail.error);
        EXPECT_EQ(Serialize(top.object()), expected);

        // The same bytes as the message in field 5 of a well-formed one.
        std::vector<std::uint8_t> outer(16);
        std::uint8_t* const length_end = outer.data() + outer.size();
        std::uint8_t* const start =
            WriteVarint(std::uint64_t{5} << 3 | kWireLengthDelimited,
                        WriteVarint(static_cast<std::uint64_t>(bytes.size()), length_end));
        outer.erase(outer.begin(), outer.begin() + (start - outer.data()));
        outer.insert(outer.end(), bytes.begin(), bytes.end());
        ScopedRoot holder;
        ASSERT_EQ(Pbio_MergeFromBuffer(holder.object(), outer.data(), outer.size()), 1);
        ASSERT_EQ(Pbio_GetError(holder.object()), nullptr);
        Pbio_Object* nested = Pbio_IndexObject(holder.object(), 5, 0);
        EXPECT_STREQ(Pbio_GetError(holder.object()), tail.error);
        EXPECT_EQ(Serialize(nested), expected);
      }
    }
  }
}

// The last bytes of a message are read from a padded copy: values found
// there must still point into the caller's bytes, and fields may not run
// past the real end. Every position of a short string and of a scalar cut
// short, behind 0 to 20 bytes of other fields.
TEST(PbioWire, FieldsInTheLastBytesPointIntoTheInputAndStopAtItsEnd) {
  for (int before = 0; before <= 10; ++before) {
    std::vector<std::uint8_t> head;
    for (int f = 1; f <= before; ++f) {
      head.push_back(static_cast<std::uint8_t>(f << 3));
      head.push_back(static_cast<std::uint8_t>(f));
    }
    for (const std::size_t length : {0u, 1u, 5u, 13u}) {
      SCOPED_TRACE(std::to_string(before) + " fields, then a string of " +
                   std::to_string(length));
      std::vector<std::uint8_t> bytes = head;
      bytes.push_back((12 << 3) | kWireLengthDelimited);
      bytes.push_back(static_cast<std::uint8_t>(length));
      const std::size_t text_at = bytes.size();
      for (std::size_t i = 0; i < length; ++i) bytes.push_back(static_cast<std::uint8_t>('a' + i));
      bytes.push_back(13 << 3);
      bytes.push_back(9);
      ScopedRoot root;
      ASSERT_EQ(Pbio_MergeFromBuffer(root.object(), bytes.data(), bytes.size()), 1);
      ASSERT_EQ(Pbio_GetBytesLength(root.object(), 12), length);
      if (length != 0) {
        EXPECT_EQ(Pbio_GetBytes(root.object(), 12), bytes.data() + text_at);
      }
      EXPECT_EQ(Pbio_GetUint32(root.object(), 13), 9u);
      EXPECT_EQ(Pbio_GetUint32(root.object(), 1), before >= 1 ? 1u : 0u);
    }
    const struct {
      const char* hex;  // a field cut short by the end of the bytes
      const char* error;
    } kCut[] = {
        {"a8 01", kErrorCorruptedData},        // two-byte tag, no value
        {"a8", kErrorCorruptedData},           // one byte of a two-byte tag
        {"fa", kErrorCorruptedData},           // the same, length-delimited
        {"0a", kErrorCorruptedData},           // a tag with no length
        {"08 80", kErrorCorruptedData},        // varint cut
        {"09 01 02 03 04 05 06 07", kErrorCorruptedData},  // fixed64, 7 of 8 bytes
        {"0d 01 02 03", kErrorCorruptedData},  // fixed32, 3 of 4 bytes
        {"0a 05 61 62", kErrorInvalidLength},  // string longer than what is left
    };
    for (const auto& cut : kCut) {
      SCOPED_TRACE(std::string(cut.hex) + " behind " + std::to_string(before) + " fields");
      std::vector<std::uint8_t> bytes = head;
      const std::vector<std::uint8_t> tail = FromHex(cut.hex);
      bytes.insert(bytes.end(), tail.begin(), tail.end());
      ScopedRoot root;
      EXPECT_EQ(Pbio_MergeFromBuffer(root.object(), bytes.data(), bytes.size()), 0);
      EXPECT_STREQ(Pbio_GetError(root.object()), cut.error);
      EXPECT_EQ(root.object()->count, static_cast<std::uint64_t>(before));
    }
  }
}

// A run of long varints cut off anywhere in its last element, in a buffer of
// exactly the input's size: the fault is named, the whole elements before
// it are kept, and no read passes the end (AddressSanitizer watches).
TEST(PbioWire, RunCutInsideItsLastVarintIsRefusedWithoutReadingPastTheEnd) {
  for (const std::uint32_t id : {1u, 300u}) {
    for (int elements = 1; elements <= 12; ++elements) {
      std::vector<std::uint8_t> whole;
      for (int e = 0; e < elements; ++e) {
        std::uint8_t buffer[20];
        std::uint8_t* const end = buffer + sizeof buffer;
        std::uint8_t* const value = WriteVarint(~std::uint64_t{0} - e, end);
        std::uint8_t* const tag = WriteVarint(std::uint64_t{id} << 3, value);
        whole.insert(whole.end(), tag, end);
      }
      for (std::size_t cut = 1; cut < 10; ++cut) {
        SCOPED_TRACE("id " + std::to_string(id) + ", " + std::to_string(elements) +
                     " elements, " + std::to_string(cut) + " bytes cut");
        const std::vector<std::uint8_t> bytes(whole.begin(), whole.end() - cut);
        ScopedRoot root;
        EXPECT_EQ(Pbio_MergeFromBuffer(root.object(), bytes.data(), bytes.size()), 0);
        EXPECT_STREQ(Pbio_GetError(root.object()), kErrorCorruptedData);
        EXPECT_EQ(Pbio_GetUint64Count(root.object(), id), static_cast<std::uint32_t>(elements - 1));
      }
    }
  }
}

// Random messages of every wire type, tag width and value width, with
// repeated tags, read back per id in input order: whatever path the parser
// takes for a field, the values are the ones sent.
TEST(PbioWire, MixedRandomMessagesReadBackAsSent) {
  std::mt19937_64 random(7);
  const std::uint32_t id_pool[] = {1, 2, 3, 15, 16, 17, 300, 2047, 2048, 5000, 0x1fffffff};
  for (int round = 0; round < 300; ++round) {
    std::map<std::uint32_t, std::uint32_t> wire_of;  // one wire type per id
    for (std::uint32_t id : id_pool) {
      const std::uint32_t wires[] = {kWireVarint, kWireFixed64, kWireLengthDelimited, kWireFixed32};
      wire_of[id] = wires[random() % 4];
    }
    std::map<std::uint32_t, std::vector<std::uint64_t>> scalars;
    std::map<std::uint32_t, std::vector<std::string>> strings;
    std::vector<std::uint8_t> bytes;
    auto put = [&bytes](std::uint64_t v) {
      std::uint8_t buffer[10];
      std::uint8_t* start = WriteVarint(v, buffer + 10);
      bytes.insert(bytes.end(), start, buffer + 10);
    };
    const int fields = 1 + static_cast<int>(random() % 80);
    for (int f = 0; f < fields; ++f) {
      const std::uint32_t id = id_pool[random() % std::size(id_pool)];
      const std::uint32_t wire = wire_of[id];
      const int repeats = random() % 4 == 0 ? 1 + static_cast<int>(random() % 20) : 1;
      for (int r = 0; r < repeats; ++r) {
        put((std::uint64_t{id} << 3) | wire);
        const std::uint64_t raw = random();
        const std::uint64_t value = raw >> (raw % 64);  // every varint width
        if (wire == kWireVarint) {
          put(value);
          scalars[id].push_back(value);
        } else if (wire == kWireFixed64 || wire == kWireFixed32) {
          const int width = wire == kWireFixed64 ? 8 : 4;
          const std::uint64_t kept = width == 8 ? value : value & 0xffffffffu;
          for (int b = 0; b < width; ++b) bytes.push_back(static_cast<std::uint8_t>(kept >> (8 * b)));
          scalars[id].push_back(kept);
        } else {
          std::string text(random() % 3 == 0 ? random() % 300 : random() % 6, 'a');
          for (char& ch : text) ch = static_cast<char>('a' + random() % 26);
          put(text.size());
          bytes.insert(bytes.end(), text.begin(), text.end());
          strings[id].push_back(text);
        }
      }
    }
    SCOPED_TRACE("round " + std::to_string(round));
    ScopedRoot root;
    ASSERT_EQ(Pbio_MergeFromBuffer(root.object(), bytes.data(), bytes.size()), 1);
    for (const auto& [id, want] : scalars) {
      std::vector<std::uint64_t> got;
      if (wire_of[id] == kWireVarint) {
        got.resize(Pbio_GetUint64Count(root.object(), id));
        Pbio_GetUint64List(root.object(), id, got.data());
      } else if (wire_of[id] == kWireFixed64) {
        got.resize(Pbio_GetFixed64Count(root.object(), id));
        Pbio_GetFixed64List(root.object(), id, got.data());
      } else {
        std::vector<std::uint32_t> got32(Pbio_GetFixed32Count(root.object(), id));
        Pbio_GetFixed32List(root.object(), id, got32.data());
        got.assign(got32.begin(), got32.end());
      }
      EXPECT_EQ(got, want) << id;
    }
    for (const auto& [id, want] : strings) {
      ASSERT_EQ(Pbio_GetBytesCount(root.object(), id), want.size()) << id;
      for (std::uint32_t i = 0; i < want.size(); ++i) {
        const auto* data = reinterpret_cast<const char*>(Pbio_IndexBytes(root.object(), id, i));
        EXPECT_EQ(std::string(data, Pbio_IndexBytesLength(root.object(), id, i)), want[i]) << id;
      }
    }
    EXPECT_EQ(Pbio_GetUniqueFieldIdCount(root.object()), scalars.size() + strings.size());
  }
}

TEST(PbioWire, ParsedRecordsAreSortedAndWrittenBackInOrder) {
  ScopedRoot root;
  const std::vector<std::uint8_t> bytes = FromHex("10 02 08 01 12 01 ff 08 03");
  ASSERT_EQ(Pbio_MergeFromBuffer(root.object(), bytes.data(), bytes.size()), 1);
  EXPECT_EQ(Pbio_GetInt32Count(root.object(), 1), 2u);
  EXPECT_EQ(Pbio_GetInt32(root.object(), 1), 3);
  // The two values of field 1 now form a packed run; field 2's varint and
  // bytes are different wire types and stay apart.
  EXPECT_EQ(Hex(Serialize(root.object())), "0a 02 01 03 10 02 12 01 ff");
}

TEST(PbioWire, MergeAddsAfterExistingRecordsOfTheSameId) {
  ScopedRoot root;
  Pbio_AddInt32(root.object(), 1, 9);
  const std::vector<std::uint8_t> bytes = FromHex("08 05");
  ASSERT_EQ(Pbio_MergeFromBuffer(root.object(), bytes.data(), bytes.size()), 1);
  EXPECT_EQ(Pbio_IndexInt32(root.object(), 1, 0), 9);
  EXPECT_EQ(Pbio_GetInt32(root.object(), 1), 5);
}

TEST(PbioWire, WideVarintsAndUnreadMessagesLeaveAsTheyCame) {
  const char* inputs[] = {
      // A negative int32 that arrived as ten bytes leaves as ten bytes.
      "08 ff ff ff ff ff ff ff ff ff 01",
      // A malformed nested message never read is copied through unchecked.
      "12 02 08 80",
      "1a 03 0b 0c 0d 25 01 02 03 04 29 01 02 03 04 05 06 07 08",
  };
  for (const char* hex : inputs) {
    ScopedRoot root;
    const std::vector<std::uint8_t> bytes = FromHex(hex);
    ASSERT_EQ(Pbio_MergeFromBuffer(root.object(), bytes.data(), bytes.size()), 1);
    EXPECT_EQ(Hex(Serialize(root.object())), hex);
  }
}

// Parsing appends in input order and restores id order afterwards: the
// result must equal inserting each field after every record of an id up to
// its own, i.e. a stable sort of the object's records followed by the input.
// Fields are varints whose value is their input position, so the order of
// equal ids is visible.
TEST(PbioWire, ParseOrderEqualsAStableSortOfTheInput) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> existing;  // ids added before the parse
    std::vector<std::uint32_t> input;     // ids on the wire
  };
  std::vector<Case> cases = {
      {"ascending", {}, {1, 2, 2, 3, 9}},
      {"descending", {}, {9, 5, 3, 2, 1}},
      {"descending with equal ids", {}, {5, 5, 3, 3, 3, 1, 5}},
      {"runs up and down", {}, {4, 6, 8, 3, 2, 2, 9, 1, 7, 7, 0x1fffffff, 1}},
      {"after existing records", {2, 4, 6}, {6, 4, 2, 1, 7, 4}},
      {"ascending after existing", {5}, {1, 5, 9}},
      {"descending, then a middle id", {}, {3, 1, 2}},
      {"two descending runs", {}, {3, 2, 1, 2, 1}},
      {"descending behind existing", {2}, {9, 5, 3}},
      {"descending onto an existing id", {3}, {9, 5, 3}},
  };
  std::mt19937 random(12);
  for (int round = 0; round < 20; ++round) {
    Case c{"random", {}, {}};
    for (int i = 0; i < 3 + round; ++i) c.existing.push_back(1 + random() % 8);
    for (int i = 0; i < 200; ++i) c.input.push_back(1 + random() % (round % 2 == 0 ? 8 : 5000));
    cases.push_back(c);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedRoot root;
    struct Expected {
      std::uint32_t id;
      std::uint64_t value;
    };
    std::vector<Expected> want;
    for (std::size_t i = 0; i < c.existing.size(); ++i) {
      Pbio_AddUint64(root.object(), c.existing[i], 1000000 + i);
      want.push_back({c.existing[i], 1000000 + i});
    }
    std::stable_sort(want.begin(), want.end(),
                     [](const Expected& a, const Expected& b) { return a.id < b.id; });
    std::vector<std::uint8_t> bytes;
    std::vector<Expected> parsed;
    for (std::size_t i = 0; i < c.input.size(); ++i) {
      std::uint8_t buffer[20];
      std::uint8_t* end = buffer + sizeof buffer;
      std::uint8_t* value = WriteVarint(std::uint64_t{i}, end);
      std::uint8_t* tag = WriteVarint(std::uint64_t{c.input[i]} << 3, value);
      bytes.insert(bytes.end(), tag, end);
      parsed.push_back({c.input[i], i});
    }
    std::stable_sort(parsed.begin(), parsed.end(),
                     [](const Expected& a, const Expected& b) { return a.id < b.id; });
    std::vector<Expected> merged;
    std::merge(want.begin(), want.end(), parsed.begin(), parsed.end(), std::back_inserter(merged),
               [](const Expected& a, const Expected& b) { return a.id < b.id; });
    ASSERT_EQ(Pbio_MergeFromBuffer(root.object(), bytes.data(), bytes.size()), 1);
    for (std::uint64_t r = 1; r < root.object()->count; ++r) {
      ASSERT_LE(root.object()->records[r - 1].field_id, root.object()->records[r].field_id);
    }
    // Neighbours of one id may share a record: compare values per id.
    std::map<std::uint32_t, std::vector<std::uint64_t>> by_id;
    for (const Expected& e : merged) by_id[e.id].push_back(e.value);
    EXPECT_EQ(Pbio_GetUniqueFieldIdCount(root.object()), by_id.size());
    for (const auto& [id, values] : by_id) {
      std::vector<std::uint64_t> got(Pbio_GetUint64Count(root.object(), id));
      if (!got.empty()) Pbio_GetUint64List(root.object(), id, got.data());
      EXPECT_EQ(got, values) << id;
      EXPECT_EQ(Pbio_GetUint64(root.object(), id), values.back()) << id;
    }
  }
}

// Regression: every field sent in descending id order moved all the
// records parsed before it (quadratic time: 160,000 fields took half a
// minute). The record array is also sized once, from a count of the
// fields, and a fault part-way keeps the fields before it in order.
TEST(PbioWire, ManyFieldsInDescendingOrderParseIntoOneArray) {
  constexpr std::uint32_t kFields = 160000;
  std::vector<std::uint8_t> bytes;
  for (std::uint32_t id = kFields; id >= 1; --id) {
    std::uint8_t buffer[8];
    std::uint8_t* end = buffer + sizeof buffer;
    *--end = static_cast<std::uint8_t>(id & 0x7f);
    std::uint8_t* tag = WriteVarint(std::uint64_t{id} << 3, end);
    bytes.insert(bytes.end(), tag, buffer + sizeof buffer);
  }
  ScopedRoot root;
  ASSERT_EQ(Pbio_MergeFromBuffer(root.object(), bytes.data(), bytes.size()), 1);
  ASSERT_EQ(root.object()->count, kFields);
  EXPECT_EQ(root.object()->capacity, kFields);
  for (std::uint32_t i = 0; i < kFields; ++i) {
    ASSERT_EQ(root.object()->records[i].field_id, i + 1);
  }
  EXPECT_EQ(Pbio_GetUint32(root.object(), 77), 77u);

  ScopedRoot faulty;
  const std::vector<std::uint8_t> broken = FromHex("18 03 10 02 08 01 0b");
  EXPECT_EQ(Pbio_MergeFromBuffer(faulty.object(), broken.data(), broken.size()), 0);
  EXPECT_STREQ(Pbio_GetError(faulty.object()), kErrorInvalidWireType);
  EXPECT_EQ(Hex(Serialize(faulty.object())), "08 01 10 02 18 03");
}

// Unpacked repeated fields of any length, wire type and value width: the
// values read back in order, and the object writes what the same values
// added as one list write (one packed run). Long runs outgrow every buffer
// the parser starts with; fields in front of them outgrow its record room.
TEST(PbioWire, UnpackedRunsReadAndWriteAsTheirFields) {
  struct Kind {
    const char* name;
    std::uint32_t wire_type;
    std::uint64_t (*value)(std::uint64_t i);
  };
  const Kind kinds[] = {
      {"small varints", kWireVarint, [](std::uint64_t i) { return i % 300; }},
      {"ten-byte varints", kWireVarint, [](std::uint64_t i) { return ~i; }},
      {"fixed32", kWireFixed32, [](std::uint64_t i) { return std::uint64_t{(i * 2654435761u) & 0xffffffffu}; }},
      {"fixed64", kWireFixed64, [](std::uint64_t i) { return std::uint64_t{i * 0x9e3779b97f4a7c15u}; }},
  };
  for (const Kind& kind : kinds) {
    for (const std::uint64_t length : {1u, 2u, 255u, 256u, 257u, 1000u, 5000u}) {
      for (const int fields_before : {0, 70}) {
        SCOPED_TRACE(std::string(kind.name) + " x" + std::to_string(length) + " after " +
                     std::to_string(fields_before));
        std::vector<std::uint8_t> bytes;
        auto put = [&bytes](std::uint64_t v) {
          std::uint8_t buffer[10];
          std::uint8_t* start = WriteVarint(v, buffer + 10);
          bytes.insert(bytes.end(), start, buffer + 10);
        };
        for (int f = 1; f <= fields_before; ++f) {
          put(static_cast<std::uint64_t>(f) << 3);
          put(static_cast<std::uint64_t>(f));
        }
        constexpr std::uint32_t kId = 300;  // a two-byte tag
        std::vector<std::uint64_t> values;
        for (std::uint64_t i = 0; i < length; ++i) {
          values.push_back(kind.value(i));
          put((std::uint64_t{kId} << 3) | kind.wire_type);
          if (kind.wire_type == kWireVarint) {
            put(values.back());
          } else {
            const int width = kind.wire_type == kWireFixed64 ? 8 : 4;
            for (int b = 0; b < width; ++b) bytes.push_back(static_cast<std::uint8_t>(values.back() >> (8 * b)));
          }
        }
        put(std::uint64_t{kId + 1} << 3);  // a field behind the run
        put(7);

        ScopedRoot root;
        ASSERT_EQ(Pbio_MergeFromBuffer(root.object(), bytes.data(), bytes.size()), 1);
        ScopedRoot expected;
        std::vector<std::uint32_t> narrow(values.begin(), values.end());
        for (int f = 1; f <= fields_before; ++f) Pbio_AddInt32(expected.object(), f, f);
        std::vector<std::uint64_t> got;
        if (kind.wire_type == kWireVarint) {
          got.resize(Pbio_GetUint64Count(root.object(), kId));
          Pbio_GetUint64List(root.object(), kId, got.data());
          Pbio_AddUint64List(expected.object(), kId, values.data(), length);
        } else if (kind.wire_type == kWireFixed64) {
          got.resize(Pbio_GetFixed64Count(root.object(), kId));
          Pbio_GetFixed64List(root.object(), kId, got.data());
          Pbio_AddFixed64List(expected.object(), kId, values.data(), length);
        } else {
          std::vector<std::uint32_t> got32(Pbio_GetFixed32Count(root.object(), kId));
          Pbio_GetFixed32List(root.object(), kId, got32.data());
          got.assign(got32.begin(), got32.end());
          Pbio_AddFixed32List(expected.object(), kId, narrow.data(), length);
        }
        EXPECT_EQ(got, values);
        EXPECT_EQ(Pbio_GetUint32(root.object(), kId + 1), 7u);
        Pbio_AddInt32(expected.object(), kId + 1, 7);
        EXPECT_EQ(Serialize(root.object()), Serialize(expected.object()));
      }
    }
  }
}

}  // namespace
}  // namespace pbio
