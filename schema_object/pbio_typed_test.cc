/*
 * Builds a field from records of various kinds, reads it back through the typed functions and
 * compares the values with tables written by hand. ReadAll makes the count, index, last and list
 * reads of one type confirm each other; ReadVarints and ReadFixed gather the types of a family
 * into a view that can be compared whole. The two table tests take such a view on the built
 * object, then serialise it, merge the bytes into a fresh root and take the view again. The later
 * tests cover bytes records, parsed input, malformed packed runs and empty lists. Arrays given to
 * list and bytes adds are kept by pointer, so they are static or at namespace scope.
 */
#include "schema_object/pbio_typed.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "schema_object/pbio.h"
#include "schema_object/testing/pbio.h"

namespace pbio {
namespace {

using testing::FromHex;
using testing::ScopedRoot;
using testing::Serialize;

// What every varint type reads from one field.
struct VarintView {
  // Taken from the int32 count. The case rows fill this struct by position, so the member order
  // here must match the order of the braces in each row.
  std::uint32_t count;
  std::vector<std::uint8_t> bools;
  std::vector<std::int32_t> int32s;
  std::vector<std::int64_t> int64s;
  std::vector<std::uint32_t> uint32s;
  std::vector<std::uint64_t> uint64s;
  std::vector<std::int32_t> sint32s;
  std::vector<std::int64_t> sint64s;
  bool operator==(const VarintView&) const = default;
};

// V is named by the caller because no argument gives it; the four function types are deduced.
// Returns the values read by index, after checking them against the other ways of reading the same
// field.
template <typename V, typename Count, typename Index, typename Last, typename List>
std::vector<V> ReadAll(const Pbio_Object* o, std::uint32_t id, Count count, Index index, Last last,
                       List list) {
  const std::uint32_t n = count(o, id);
  std::vector<V> by_index;
  for (std::uint32_t i = 0; i < n; ++i) by_index.push_back(index(o, id, i));
  // The list read writes as many values as the field holds without checking the room, so the
  // vector is sized from the count first.
  std::vector<V> by_list(n);
  list(o, id, by_list.data());
  EXPECT_EQ(by_index, by_list);
  // The empty case is split off because back() on an empty vector is undefined; there the last
  // value must be zero.
  EXPECT_EQ(last(o, id), n == 0 ? V{} : by_index.back());
  // n is the first index out of range, so this probes the exact boundary, and index 0 when the
  // field is empty.
  EXPECT_EQ(index(o, id, n), V{}) << "index past the count";
  return by_index;
}

// Reads one field as each of the seven varint types. Bool and sint64 counts are compared with the
// int32 count directly; another type that counted differently would show as a vector of the wrong
// length in the caller's comparison.
VarintView ReadVarints(const Pbio_Object* o, std::uint32_t id) {
  VarintView view;
  view.count = Pbio_GetInt32Count(o, id);
  EXPECT_EQ(Pbio_GetBoolCount(o, id), view.count);
  EXPECT_EQ(Pbio_GetSint64Count(o, id), view.count);
  view.bools = ReadAll<std::uint8_t>(o, id, Pbio_GetBoolCount, Pbio_IndexBool, Pbio_GetBool, Pbio_GetBoolList);
  view.int32s = ReadAll<std::int32_t>(o, id, Pbio_GetInt32Count, Pbio_IndexInt32, Pbio_GetInt32, Pbio_GetInt32List);
  view.int64s = ReadAll<std::int64_t>(o, id, Pbio_GetInt64Count, Pbio_IndexInt64, Pbio_GetInt64, Pbio_GetInt64List);
  view.uint32s = ReadAll<std::uint32_t>(o, id, Pbio_GetUint32Count, Pbio_IndexUint32, Pbio_GetUint32, Pbio_GetUint32List);
  view.uint64s = ReadAll<std::uint64_t>(o, id, Pbio_GetUint64Count, Pbio_IndexUint64, Pbio_GetUint64, Pbio_GetUint64List);
  view.sint32s = ReadAll<std::int32_t>(o, id, Pbio_GetSint32Count, Pbio_IndexSint32, Pbio_GetSint32, Pbio_GetSint32List);
  view.sint64s = ReadAll<std::int64_t>(o, id, Pbio_GetSint64Count, Pbio_IndexSint64, Pbio_GetSint64, Pbio_GetSint64List);
  return view;
}

// Zigzag maps these to 1, 2, 0xffffffff and 0xfffffffe, which is why the int32 view of the list is
// 1, 2, -1, -2. The array outlives the build function, as the object still points to it when the
// reads run.
const std::int32_t kSint32s[] = {-1, 1, INT32_MIN, INT32_MAX};
// On the wire these are 1, UINT64_MAX and 6. A 32-bit read keeps the low half, so INT64_MIN reads
// as int32 -1 and as sint32 INT32_MIN.
const std::int64_t kSint64s[] = {-1, INT64_MIN, 3};
const std::int32_t kInt32s[] = {-1, 300};
// 1 << 40 has no bits in its low half: 32-bit reads give 0, while the bool read still gives 1
// because it tests the whole 64-bit value. As sint64 it is halved to 1 << 39.
const std::int64_t kInt64s[] = {-1, 1ll << 40};
// 7 is odd, so zigzag decodes it to a negative number: -(7 + 1) / 2 = -4.
const std::uint32_t kUint32s[] = {0xffffffffu, 7};
const std::uint64_t kUint64s[] = {UINT64_MAX, 0};
// The byte 2 is there to show that a bool is reduced to 0 or 1: it reads as 1 in the integer views
// too, not as 2.
const std::uint8_t kBools[] = {0, 2, 1};

// build gets an empty root and fills field 1, the field the test reads; expected is that field's
// view both before and after the round trip.
struct VarintCase {
  const char* name;
  std::function<void(Pbio_Object*)> build;
  VarintView expected;
};

// Every varint type's view of records of every kind, and the same view after
// a write and a parse: the two must agree.
TEST(PbioTyped, VarintFamilyReadsEveryRecordKindAsTheWireWould) {
  // An int32 -1 is widened from its 32 bits without sign extension, so its int64 view is
  // 4294967295 and its sint64 view is -2147483648. Only a record that was 64 bits wide, such as -1
  // in the int64 list, reads as int64 -1.
  const VarintCase cases[] = {
      {"absent", [](Pbio_Object*) {}, {0, {}, {}, {}, {}, {}, {}, {}}},
      {"int32 -1",
       [](Pbio_Object* o) { Pbio_AddInt32(o, 1, -1); },
       {1, {1}, {-1}, {4294967295}, {4294967295u}, {4294967295u}, {INT32_MIN}, {-2147483648ll}}},
      {"sint32 -1 stores 1",
       [](Pbio_Object* o) { Pbio_AddSint32(o, 1, -1); },
       {1, {1}, {1}, {1}, {1}, {1}, {-1}, {-1}}},
      {"sint32 list",
       [](Pbio_Object* o) { Pbio_AddSint32List(o, 1, kSint32s, 4); },
       {4, {1, 1, 1, 1}, {1, 2, -1, -2}, {1, 2, 4294967295, 4294967294},
        {1, 2, 4294967295u, 4294967294u}, {1, 2, 4294967295u, 4294967294u},
        {-1, 1, INT32_MIN, INT32_MAX}, {-1, 1, INT32_MIN, INT32_MAX}}},
      {"sint64 list",
       [](Pbio_Object* o) { Pbio_AddSint64List(o, 1, kSint64s, 3); },
       {3, {1, 1, 1}, {1, -1, 6}, {1, -1, 6}, {1, 0xffffffffu, 6}, {1, UINT64_MAX, 6},
        {-1, INT32_MIN, 3}, {-1, INT64_MIN, 3}}},
      {"int32 list",
       [](Pbio_Object* o) { Pbio_AddInt32List(o, 1, kInt32s, 2); },
       {2, {1, 1}, {-1, 300}, {4294967295, 300}, {4294967295u, 300}, {4294967295u, 300},
        {INT32_MIN, 150}, {-2147483648ll, 150}}},
      {"int64 list",
       [](Pbio_Object* o) { Pbio_AddInt64List(o, 1, kInt64s, 2); },
       {2, {1, 1}, {-1, 0}, {-1, 1ll << 40}, {0xffffffffu, 0}, {UINT64_MAX, 1ull << 40},
        {INT32_MIN, 0}, {INT64_MIN, 1ll << 39}}},
      {"uint32 list",
       [](Pbio_Object* o) { Pbio_AddUint32List(o, 1, kUint32s, 2); },
       {2, {1, 1}, {-1, 7}, {4294967295, 7}, {0xffffffffu, 7}, {0xffffffffu, 7},
        {INT32_MIN, -4}, {-2147483648ll, -4}}},
      {"uint64 list",
       [](Pbio_Object* o) { Pbio_AddUint64List(o, 1, kUint64s, 2); },
       {2, {1, 0}, {-1, 0}, {-1, 0}, {0xffffffffu, 0}, {UINT64_MAX, 0}, {INT32_MIN, 0},
        {INT64_MIN, 0}}},
      {"bool list with byte 2",
       [](Pbio_Object* o) { Pbio_AddBoolList(o, 1, kBools, 3); },
       {3, {0, 1, 1}, {0, 1, 1}, {0, 1, 1}, {0, 1, 1}, {0, 1, 1}, {0, -1, -1}, {0, -1, -1}}},
      {"bool byte 2",
       [](Pbio_Object* o) { Pbio_AddBool(o, 1, 2); },
       {1, {1}, {1}, {1}, {1}, {1}, {-1}, {-1}}},
      {"single then packed bytes then fixed32 (ignored)",
       [](Pbio_Object* o) {
         // Static because the record keeps the pointer after this lambda returns.
         static const std::uint8_t kRun[] = {0x01, 0x02};
         // The expected count of 3 is one for this varint, two for the packed bytes and none for
         // the fixed32 record. The sint views decode 5, 1, 2 as -3, -1, 1.
         Pbio_AddInt32(o, 1, 5);
         Pbio_AddBytes(o, 1, kRun, 2);
         Pbio_AddFixed32(o, 1, 99);
       },
       {3, {1, 1, 1}, {5, 1, 2}, {5, 1, 2}, {5, 1, 2}, {5, 1, 2}, {-3, -1, 1}, {-3, -1, 1}}},
      {"bytes that are no varint run",
       [](Pbio_Object* o) {
         // 0x81 has its continuation bit set and no byte after it. The run is rejected as a whole,
         // so the complete 0x01 before it is not counted either.
         static const std::uint8_t kBroken[] = {0x01, 0x81};
         Pbio_AddBytes(o, 1, kBroken, 2);
       },
       {0, {}, {}, {}, {}, {}, {}, {}}},
  };
  for (const VarintCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedRoot root;
    c.build(root.object());
    const VarintView before = ReadVarints(root.object(), 1);
    // The members are compared one at a time so that a failure names the type that read wrongly;
    // the comparison after the parse needs only equality.
    EXPECT_EQ(before.count, c.expected.count);
    EXPECT_EQ(before.bools, c.expected.bools);
    EXPECT_EQ(before.int32s, c.expected.int32s);
    EXPECT_EQ(before.int64s, c.expected.int64s);
    EXPECT_EQ(before.uint32s, c.expected.uint32s);
    EXPECT_EQ(before.uint64s, c.expected.uint64s);
    EXPECT_EQ(before.sint32s, c.expected.sint32s);
    EXPECT_EQ(before.sint64s, c.expected.sint64s);
    const std::vector<std::uint8_t> bytes = Serialize(root.object());
    ScopedRoot parsed;
    // The parsed root holds wire records in place of caller arrays, so the second view takes a
    // different path through the reads. A failed merge ends the test, since the comparison would
    // then mean nothing.
    ASSERT_EQ(Pbio_MergeFromBuffer(parsed.object(), bytes.data(), bytes.size()), 1);
    EXPECT_TRUE(ReadVarints(parsed.object(), 1) == before) << "view changed by serialisation";
  }
}

// Float and double reads are compared by their bits (NaN != NaN).
struct FixedView {
  // Float and double have no vectors of their own: ReadFixed checks their bits against fixed32s
  // and fixed64s.
  std::vector<std::uint32_t> fixed32s;
  std::vector<std::int32_t> sfixed32s;
  std::vector<std::uint64_t> fixed64s;
  std::vector<std::int64_t> sfixed64s;
  bool operator==(const FixedView&) const = default;
};

// Bits is named by the caller and must be as wide as Real, because the copy writes reals.size() *
// sizeof(Real) bytes into a vector of the same length.
template <typename Bits, typename Real>
std::vector<Bits> AsBits(const std::vector<Real>& reals) {
  std::vector<Bits> bits(reals.size());
  // An empty vector may return a null data pointer, which memcpy need not accept even for zero
  // bytes.
  if (!reals.empty()) std::memcpy(bits.data(), reals.data(), reals.size() * sizeof(Real));
  return bits;
}

// The integer types go through ReadAll. Float and double are read separately because ReadAll
// compares with ==, which would fail on a NaN that was read correctly.
FixedView ReadFixed(const Pbio_Object* o, std::uint32_t id) {
  FixedView v;
  std::vector<float> floats(Pbio_GetFloatCount(o, id));
  Pbio_GetFloatList(o, id, floats.data());
  std::vector<double> doubles(Pbio_GetDoubleCount(o, id));
  Pbio_GetDoubleList(o, id, doubles.data());
  v.fixed32s = ReadAll<std::uint32_t>(o, id, Pbio_GetFixed32Count, Pbio_IndexFixed32, Pbio_GetFixed32, Pbio_GetFixed32List);
  v.sfixed32s = ReadAll<std::int32_t>(o, id, Pbio_GetSfixed32Count, Pbio_IndexSfixed32, Pbio_GetSfixed32, Pbio_GetSfixed32List);
  v.fixed64s = ReadAll<std::uint64_t>(o, id, Pbio_GetFixed64Count, Pbio_IndexFixed64, Pbio_GetFixed64, Pbio_GetFixed64List);
  v.sfixed64s = ReadAll<std::int64_t>(o, id, Pbio_GetSfixed64Count, Pbio_IndexSfixed64, Pbio_GetSfixed64, Pbio_GetSfixed64List);
  EXPECT_EQ(AsBits<std::uint32_t>(floats), v.fixed32s);
  EXPECT_EQ(AsBits<std::uint64_t>(doubles), v.fixed64s);
  for (std::uint32_t i = 0; i < floats.size(); ++i) {
    const float one = Pbio_IndexFloat(o, id, i);
    // memcmp also tells -0.0 from 0.0, which == would not.
    EXPECT_EQ(std::memcmp(&one, &floats[i], sizeof one), 0);
  }
  return v;
}

// The bit patterns are 0x3f800000 and 0xc0200000, the values expected in the fixed32 view.
const float kFloats[] = {1.0f, -2.5f};
const double kDoubles[] = {0.5};
const std::uint32_t kFixed32s[] = {1, 0xffffffffu};
const std::int32_t kSfixed32s[] = {-1};
const std::uint64_t kFixed64s[] = {1, 2};
const std::int64_t kSfixed64s[] = {-2};

struct FixedCase {
  const char* name;
  std::function<void(Pbio_Object*)> build;
  FixedView expected;
};

// Types of one width must see the same bits whichever of them was used to add the record, and
// records of another width or of varint kind must add nothing to the view.
TEST(PbioTyped, FixedFamiliesShareTheirBits) {
  // In the mixed rows values keep the order of the adds across records: a list of two followed by
  // a list of one reads as three values. The varint row expects four empty vectors.
  const FixedCase cases[] = {
      {"float 1.0", [](Pbio_Object* o) { Pbio_AddFloat(o, 1, 1.0f); }, {{0x3f800000u}, {0x3f800000}, {}, {}}},
      {"float list", [](Pbio_Object* o) { Pbio_AddFloatList(o, 1, kFloats, 2); },
       {{0x3f800000u, 0xc0200000u}, {0x3f800000, static_cast<std::int32_t>(0xc0200000u)}, {}, {}}},
      {"fixed32 list and sfixed32 list",
       [](Pbio_Object* o) { Pbio_AddFixed32List(o, 1, kFixed32s, 2); Pbio_AddSfixed32List(o, 1, kSfixed32s, 1); },
       {{1, 0xffffffffu, 0xffffffffu}, {1, -1, -1}, {}, {}}},
      {"double", [](Pbio_Object* o) { Pbio_AddDouble(o, 1, 0.5); Pbio_AddDoubleList(o, 1, kDoubles, 1); },
       {{}, {}, {0x3fe0000000000000u, 0x3fe0000000000000u}, {0x3fe0000000000000, 0x3fe0000000000000}}},
      {"fixed64 and sfixed64",
       [](Pbio_Object* o) { Pbio_AddFixed64List(o, 1, kFixed64s, 2); Pbio_AddSfixed64List(o, 1, kSfixed64s, 1); Pbio_AddSfixed64(o, 1, -3); },
       {{}, {}, {1, 2, static_cast<std::uint64_t>(-2), static_cast<std::uint64_t>(-3)}, {1, 2, -2, -3}}},
      {"varint is no fixed value", [](Pbio_Object* o) { Pbio_AddInt32(o, 1, 7); }, {}},
      {"int32 then fixed32 each counted once",
       [](Pbio_Object* o) { Pbio_AddInt32(o, 1, 1); Pbio_AddFixed32(o, 1, 2); }, {{2}, {2}, {}, {}}},
  };
  for (const FixedCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedRoot root;
    c.build(root.object());
    const FixedView before = ReadFixed(root.object(), 1);
    EXPECT_EQ(before.fixed32s, c.expected.fixed32s);
    EXPECT_EQ(before.sfixed32s, c.expected.sfixed32s);
    EXPECT_EQ(before.fixed64s, c.expected.fixed64s);
    EXPECT_EQ(before.sfixed64s, c.expected.sfixed64s);
    const std::vector<std::uint8_t> bytes = Serialize(root.object());
    ScopedRoot parsed;
    ASSERT_EQ(Pbio_MergeFromBuffer(parsed.object(), bytes.data(), bytes.size()), 1);
    // A packed run on the wire is ambiguous between the two widths (eight
    // bytes are two fixed32 or one fixed64), so compare the family written.
    const FixedView after = ReadFixed(parsed.object(), 1);
    // The family that was empty before the write is skipped here; the varint row skips both and so
    // checks only that the merge succeeds.
    if (!before.fixed32s.empty()) {
      EXPECT_EQ(after.fixed32s, before.fixed32s);
    }
    if (!before.fixed64s.empty()) {
      EXPECT_EQ(after.fixed64s, before.fixed64s);
    }
  }
}

TEST(PbioTyped, OneBytesRecordIsBytesObjectFloatAndVarints) {
  ScopedRoot root;
  Pbio_Object* object = root.object();
  static const std::uint8_t kAbcd[] = {0x61, 0x62, 0x63, 0x64};
  Pbio_AddBytes(object, 1, kAbcd, 4);
  EXPECT_EQ(Pbio_GetBytesCount(object, 1), 1u);
  EXPECT_EQ(Pbio_GetObjectCount(object, 1), 1u);
  EXPECT_EQ(Pbio_GetFloatCount(object, 1), 1u);
  // The bytes 61 62 63 64 are read little-endian, so the first byte ends up lowest.
  EXPECT_EQ(Pbio_GetFixed32(object, 1), 0x64636261u);
  // Four bytes are not a multiple of eight, so the run holds no doubles.
  EXPECT_EQ(Pbio_GetDoubleCount(object, 1), 0u);
  // Each byte is below 0x80 and so is a complete varint, giving four values. Asking for the object
  // count above did not convert the record, or these reads would find nothing.
  std::vector<std::uint32_t> varints(Pbio_GetUint32Count(object, 1));
  Pbio_GetUint32List(object, 1, varints.data());
  EXPECT_EQ(varints, (std::vector<std::uint32_t>{97, 98, 99, 100}));
  // Compares addresses, not contents: the object must return the caller's own array.
  EXPECT_EQ(Pbio_GetBytes(object, 1), kAbcd);
  EXPECT_EQ(Pbio_GetBytesLength(object, 1), 4u);
  // Read as an object it stops being bytes.
  Pbio_IndexObject(object, 1, 0);
  // The record now belongs to the object reads, so neither bytes nor packed varint reads see it.
  // It still counts as one object, though its bytes are no complete message: 0x61 announces an
  // eight-byte value and three bytes follow.
  EXPECT_EQ(Pbio_GetBytesCount(object, 1), 0u);
  EXPECT_EQ(Pbio_GetUint32Count(object, 1), 0u);
  EXPECT_EQ(Pbio_GetObjectCount(object, 1), 1u);
}

TEST(PbioTyped, BytesByIndexAndAbsentReads) {
  ScopedRoot root;
  Pbio_Object* object = root.object();
  static const std::uint8_t kA[] = {1};
  static const std::uint8_t kB[] = {2, 3};
  EXPECT_EQ(Pbio_GetBytes(object, 4), nullptr);
  EXPECT_EQ(Pbio_GetBytesLength(object, 4), 0u);
  Pbio_AddBytes(object, 4, kA, 1);
  // A varint record between the two bytes records. Bytes indexes skip it, so kB has index 1 and
  // the count is 2, not 3.
  Pbio_AddInt32(object, 4, 1);
  Pbio_AddBytes(object, 4, kB, 2);
  EXPECT_EQ(Pbio_GetBytesCount(object, 4), 2u);
  EXPECT_EQ(Pbio_IndexBytes(object, 4, 0), kA);
  EXPECT_EQ(Pbio_IndexBytesLength(object, 4, 1), 2u);
  EXPECT_EQ(Pbio_IndexBytes(object, 4, 2), nullptr);
  EXPECT_EQ(Pbio_IndexBytesLength(object, 4, 2), 0u);
  EXPECT_EQ(Pbio_GetBytes(object, 4), kB);
  EXPECT_EQ(Pbio_GetBytesLength(object, 5), 0u);
}

TEST(PbioTyped, ParsedPackedRunsReadLikeTheirValues) {
  ScopedRoot root;
  // Field 1: varint 5 then packed 01 02; field 2: packed floats; field 3:
  // packed doubles of a bad length.
  const std::vector<std::uint8_t> bytes =
      FromHex("08 05 0a 02 01 02 12 08 00 00 80 3f 00 00 00 40 1a 09 00 00 00 00 00 00 f0 3f 00");
  // Field 3 is nine bytes long: a whole 1.0 and one stray byte. It must give no doubles at all
  // rather than the one that fits.
  ASSERT_EQ(Pbio_MergeFromBuffer(root.object(), bytes.data(), bytes.size()), 1);
  EXPECT_EQ(Pbio_GetInt32Count(root.object(), 1), 3u);
  // The last value comes from inside the packed run, while index 0 is the single varint before it;
  // indexes run on across records.
  EXPECT_EQ(Pbio_GetInt32(root.object(), 1), 2);
  EXPECT_EQ(Pbio_IndexInt32(root.object(), 1, 0), 5);
  EXPECT_EQ(Pbio_IndexInt32(root.object(), 1, 3), 0);
  EXPECT_EQ(Pbio_IndexFloat(root.object(), 2, 1), 2.0f);
  EXPECT_EQ(Pbio_GetDoubleCount(root.object(), 3), 0u);
  EXPECT_EQ(Pbio_GetDouble(root.object(), 3), 0.0);
}

// Length-delimited bytes read as a packed run they are not were read as no
// values with no error text: list reads still give nothing, and the root now
// says the input was malformed, wherever the run sits among other records.
TEST(PbioTyped, MalformedPackedRunsSetTheErrorText) {
  // The count, and the last value read both ways (as doubles).
  struct Read {
    std::uint32_t count;
    // Any of the thirteen types converts to double, so one struct serves them all. Rounding of
    // large 64-bit values does no harm, as the test compares these only with 0.
    double last;
    double first;
  };
  using Reader = std::function<Read(const Pbio_Object*)>;
  // Constexpr lets the lambdas below use it without a capture. Its tag as a length-delimited field
  // is 5 * 8 + 2 = 0x2a, the byte written before each run, so the two must change together.
  constexpr std::uint32_t kId = 5;
// Braced initialisers run left to right: count, last, then first value.
#define PBIO_READER(T)                                                                     \
  Reader([](const Pbio_Object* o) {                                                        \
    return Read{Pbio_Get##T##Count(o, kId), static_cast<double>(Pbio_Get##T(o, kId)),      \
                static_cast<double>(Pbio_Index##T(o, kId, 0))};                            \
  })
  // Readers are grouped by family because whether a run is well formed depends on the element
  // type: each reader in a group must judge the same bytes alike.
  const std::vector<std::pair<const char*, Reader>> varint_readers = {
      {"bool", PBIO_READER(Bool)},     {"int32", PBIO_READER(Int32)},
      {"int64", PBIO_READER(Int64)},   {"uint32", PBIO_READER(Uint32)},
      {"uint64", PBIO_READER(Uint64)}, {"sint32", PBIO_READER(Sint32)},
      {"sint64", PBIO_READER(Sint64)}};
  const std::vector<std::pair<const char*, Reader>> fixed32_readers = {
      {"fixed32", PBIO_READER(Fixed32)}, {"sfixed32", PBIO_READER(Sfixed32)},
      {"float", PBIO_READER(Float)}};
  const std::vector<std::pair<const char*, Reader>> fixed64_readers = {
      {"fixed64", PBIO_READER(Fixed64)}, {"sfixed64", PBIO_READER(Sfixed64)},
      {"double", PBIO_READER(Double)}};
#undef PBIO_READER
  struct Case {
    const char* name;
    const char* run;  // field 5's bytes, length first
    // The family for which the run is malformed; it may be valid for another.
    const std::vector<std::pair<const char*, Reader>>* readers;
  };
  // 0x80 promises a further byte that never comes, and a 64-bit varint takes at most ten bytes, so
  // eleven are too many. Twelve bytes would be three fixed32 values but are not a multiple of
  // eight, so that run is tried only with the 64-bit readers.
  const Case cases[] = {
      {"last varint cut short", "02 01 80", &varint_readers},
      {"lone varint cut short", "01 80", &varint_readers},
      {"an 11-byte varint", "0b ff ff ff ff ff ff ff ff ff ff 01", &varint_readers},
      {"fixed32 run of 5 bytes", "05 01 00 00 00 01", &fixed32_readers},
      {"fixed32 run of 2 bytes", "02 01 00", &fixed32_readers},
      {"fixed64 run of 5 bytes", "05 01 00 00 00 01", &fixed64_readers},
      {"fixed64 run of 12 bytes", "0c 01 00 00 00 00 00 00 00 01 00 00 00", &fixed64_readers},
  };
  // The run alone, behind other fields, and between fields.
  const char* placements[][2] = {{"", ""}, {"08 01 10 02 18 03 22 00 ", ""}, {"08 01 ", " 30 01"}};
  for (const Case& c : cases) {
    // The surrounding records use fields 1 to 4 and 6, so they never add values to field 5.
    for (const auto& [before, after] : placements) {
      // The first case between fields becomes 08 01 2a 02 01 80 30 01.
      const std::vector<std::uint8_t> bytes =
          FromHex(std::string(before) + "2a " + c.run + std::string(after));
      {
        // Read as one value (a singular field) it is no value, as protocol
        // buffers take a length-delimited record of a singular number field:
        // nothing is reported.
        ScopedRoot root;
        ASSERT_EQ(Pbio_MergeFromBuffer(root.object(), bytes.data(), bytes.size()), 1);
        (void)Pbio_GetUint64(root.object(), kId);
        (void)Pbio_GetFixed32(root.object(), kId);
        (void)Pbio_GetFixed64(root.object(), kId);
        EXPECT_EQ(Pbio_GetError(root.object()), nullptr) << c.name;
      }
      for (const auto& [type, read] : *c.readers) {
        // A new root for each reader, so that an error text set by one type cannot satisfy the
        // check for the next.
        ScopedRoot root;
        ASSERT_EQ(Pbio_MergeFromBuffer(root.object(), bytes.data(), bytes.size()), 1);
        // Merging accepts the run, as a parser cannot know which type will be read; the error may
        // appear only once a reader interprets the bytes.
        ASSERT_EQ(Pbio_GetError(root.object()), nullptr);
        const Read got = read(root.object());
        EXPECT_EQ(got.count, 0u) << c.name << " as " << type;
        EXPECT_EQ(got.last, 0.0) << c.name << " as " << type;
        EXPECT_EQ(got.first, 0.0) << c.name << " as " << type;
        EXPECT_STREQ(Pbio_GetError(root.object()), kErrorMalformedPackedRun)
            << c.name << " as " << type << " after '" << before << "'";
        // The bytes themselves still read as they are.
        EXPECT_EQ(Pbio_GetBytesCount(root.object(), kId), 1u);
      }
    }
  }
  // Well-formed runs read as before and set nothing.
  const struct {
    const char* run;
    const std::vector<std::pair<const char*, Reader>>* readers;
    std::uint32_t count;
  } good[] = {{"02 01 02", &varint_readers, 2},
              {"00", &varint_readers, 0},
              {"08 01 00 00 00 02 00 00 00", &fixed32_readers, 2},
              {"08 01 00 00 00 00 00 00 00", &fixed64_readers, 1}};
  // An empty run is valid and counts 0 without an error, which sets it apart from a malformed one.
  // The same eight-byte length gives two fixed32 values or one fixed64.
  for (const auto& g : good) {
    const std::vector<std::uint8_t> bytes = FromHex(std::string("08 01 2a ") + g.run);
    for (const auto& [type, read] : *g.readers) {
      ScopedRoot root;
      ASSERT_EQ(Pbio_MergeFromBuffer(root.object(), bytes.data(), bytes.size()), 1);
      EXPECT_EQ(read(root.object()).count, g.count) << g.run << " as " << type;
      EXPECT_EQ(Pbio_GetError(root.object()), nullptr) << g.run << " as " << type;
    }
  }
}

TEST(PbioTyped, EmptyListCountsNothingAndChangesNoBytes) {
  ScopedRoot root;
  Pbio_AddInt32(root.object(), 1, 4);
  const std::vector<std::uint8_t> before = Serialize(root.object());
  // A null array is allowed here because the count is 0. The field must then look absent both to
  // the count and in the serialised bytes.
  Pbio_AddDoubleList(root.object(), 2, nullptr, 0);
  EXPECT_EQ(Pbio_GetDoubleCount(root.object(), 2), 0u);
  EXPECT_EQ(Serialize(root.object()), before);
}

}  // namespace
}  // namespace pbio
