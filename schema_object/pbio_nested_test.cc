#include "schema_object/pbio_nested.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "schema_object/pbio.h"
#include "schema_object/pbio_wire.h"
#include "schema_object/testing/pbio.h"

namespace pbio {
namespace {

using testing::FromHex;
using testing::Hex;
using testing::ScopedRoot;
using testing::Serialize;

// `levels` messages around `inner`, each the field 1 of the one above.
std::vector<std::uint8_t> Nest(std::vector<std::uint8_t> inner, int levels) {
  for (int i = 0; i < levels; ++i) {
    std::uint8_t prefix[11];
    std::uint8_t* end = prefix + sizeof prefix;
    std::uint8_t* start = WriteVarint(std::uint64_t{inner.size()}, end);
    *--start = 0x0a;
    inner.insert(inner.begin(), start, end);
  }
  return inner;
}

// Regression: levels below the writable depth could be read, after which the
// message could no longer be measured, written or copied. Reading now stops
// there: the deeper bytes stay as they came and the error text says why.
TEST(PbioNested, ReadingStopsAtTheDeepestLevelThatCanBeWritten) {
  const std::vector<std::uint8_t> bytes = Nest(FromHex("10 01"), kMaxDepth + 50);
  for (const bool indexed : {false, true}) {
    SCOPED_TRACE(indexed ? "Pbio_IndexObject" : "Pbio_GetObject");
    ScopedRoot root;
    ASSERT_EQ(Pbio_MergeFromBuffer(root.object(), bytes.data(), bytes.size()), 1);
    auto down = [indexed](Pbio_Object* object) {
      return indexed ? Pbio_IndexObject(object, 1, 0) : Pbio_GetObject(object, 1);
    };
    Pbio_Object* level = root.object();
    for (int i = 1; i <= kMaxDepth; ++i) {
      level = down(level);
      ASSERT_EQ(level->count, 1u) << i;
    }
    EXPECT_EQ(Pbio_GetError(root.object()), nullptr);
    Pbio_Object* beyond = down(level);
    EXPECT_EQ(beyond->count, 0u);
    EXPECT_STREQ(Pbio_GetError(root.object()), kErrorReadTooDeep);
    EXPECT_EQ(Pbio_GetBytesCount(level, 1), 1u);  // still unread bytes

    EXPECT_EQ(Serialize(root.object()), bytes);
    ScopedRoot other;
    Pbio_ShallowCopy(root.object(), other.object());
    EXPECT_EQ(Pbio_GetError(other.object()), nullptr);
    EXPECT_EQ(Serialize(other.object()), bytes);
  }

  // Two occurrences at the limit are neither opened nor merged away.
  const std::vector<std::uint8_t> twice = Nest(FromHex("0a 02 08 05 0a 02 08 07"), kMaxDepth);
  ScopedRoot root;
  ASSERT_EQ(Pbio_MergeFromBuffer(root.object(), twice.data(), twice.size()), 1);
  Pbio_Object* level = root.object();
  for (int i = 1; i <= kMaxDepth; ++i) level = Pbio_GetObject(level, 1);
  EXPECT_EQ(Pbio_GetObject(level, 1)->count, 0u);
  EXPECT_STREQ(Pbio_GetError(root.object()), kErrorReadTooDeep);
  EXPECT_EQ(Pbio_GetObjectCount(level, 1), 2u);
  EXPECT_EQ(Serialize(root.object()), twice);
}

TEST(PbioNested, IndexPastTheCountGivesADetachedObject) {
  ScopedRoot root;
  Pbio_Object* parent = root.object();
  Pbio_Object* added = Pbio_AddNewObject(parent, 3);
  EXPECT_EQ(Pbio_GetObjectCount(parent, 3), 1u);
  EXPECT_EQ(Pbio_IndexObject(parent, 3, 0), added);
  Pbio_Object* detached = Pbio_IndexObject(parent, 3, 1);
  ASSERT_NE(detached, nullptr);
  EXPECT_NE(detached, added);
  Pbio_AddInt32(detached, 1, 1);
  EXPECT_EQ(Pbio_GetObjectCount(parent, 3), 1u);
  EXPECT_EQ(Hex(Serialize(parent)), "1a 00");
  Pbio_Object* allocated = Pbio_AllocateObject(parent);
  Pbio_AddInt32(allocated, 1, 1);
  EXPECT_EQ(Hex(Serialize(parent)), "1a 00");
  EXPECT_EQ(Pbio_GetObject(parent, 9)->count, 0u);
}

TEST(PbioNested, RepeatedOccurrencesMergeOnceIntoOneObject) {
  ScopedRoot root;
  Pbio_Object* parent = root.object();
  // Field 4 twice: {1: 5} and {1: 7, 2: "x"}, with a varint 4 between them.
  const std::vector<std::uint8_t> bytes = FromHex("22 02 08 05 20 09 22 05 08 07 12 01 78");
  ASSERT_EQ(Pbio_MergeFromBuffer(parent, bytes.data(), bytes.size()), 1);
  EXPECT_EQ(Pbio_GetObjectCount(parent, 4), 2u);
  Pbio_Object* merged = Pbio_GetObject(parent, 4);
  EXPECT_EQ(Pbio_GetInt32Count(merged, 1), 2u);
  EXPECT_EQ(Pbio_IndexInt32(merged, 1, 0), 5);
  EXPECT_EQ(Pbio_GetInt32(merged, 1), 7);
  EXPECT_EQ(Pbio_GetBytesLength(merged, 2), 1u);
  EXPECT_EQ(*Pbio_GetBytes(merged, 2), 0x78);
  EXPECT_EQ(merged->capacity, 3u);
  EXPECT_EQ(parent->count, 1u);  // the varint of field 4 went with the others
  EXPECT_EQ(Pbio_GetObjectCount(parent, 4), 1u);
  EXPECT_EQ(Pbio_GetObject(parent, 4), merged);
  EXPECT_EQ(Hex(Serialize(parent)), "22 07 0a 02 05 07 12 01 78");
}

TEST(PbioNested, MergeInterleavesIdsStably) {
  ScopedRoot root;
  Pbio_Object* parent = root.object();
  Pbio_Object* first = Pbio_AddNewObject(parent, 1);
  Pbio_Object* second = Pbio_AddNewObject(parent, 1);
  for (std::uint32_t id : {2u, 4u, 6u}) Pbio_AddUint32(first, id, id);
  for (std::uint32_t id : {1u, 4u, 7u}) Pbio_AddUint32(second, id, 100 + id);
  Pbio_Object* merged = Pbio_GetObject(parent, 1);
  std::vector<std::pair<std::uint32_t, std::uint64_t>> records;
  for (std::uint64_t i = 0; i < merged->count; ++i) {
    records.emplace_back(merged->records[i].field_id, merged->records[i].value.scalar);
  }
  EXPECT_EQ(records, (std::vector<std::pair<std::uint32_t, std::uint64_t>>{
                         {1, 101}, {2, 2}, {4, 4}, {4, 104}, {6, 6}, {7, 107}}));
}

TEST(PbioNested, MalformedNestedMessageKeepsFieldsBeforeTheFault) {
  ScopedRoot root;
  Pbio_Object* parent = root.object();
  const std::vector<std::uint8_t> bytes = FromHex("0a 04 08 01 10 80");
  ASSERT_EQ(Pbio_MergeFromBuffer(parent, bytes.data(), bytes.size()), 1);
  EXPECT_EQ(Pbio_GetError(parent), nullptr);
  Pbio_Object* child = Pbio_GetObject(parent, 1);
  EXPECT_EQ(Pbio_GetInt32(child, 1), 1);
  EXPECT_EQ(Pbio_GetInt32Count(child, 2), 0u);
  EXPECT_STREQ(Pbio_GetError(parent), kErrorCorruptedData);
}

// Occurrences of a singular message field whose bytes are not a valid
// message: the merge keeps what each occurrence held before its fault and
// never takes in records that no valid input can hold.
TEST(PbioNested, MergeOfMalformedOccurrencesKeepsOnlyValidRecords) {
  struct Case {
    const char* hex;
    const char* error;
    const char* merged;  // the merged object, written
  };
  const Case cases[] = {
      {"0a 02 00 01 0a 02 08 05", kErrorInvalidFieldId, "08 05"},
      {"0a 02 08 05 0a 03 10 01 00", kErrorInvalidFieldId, "08 05 10 01"},
      {"0a 02 08 05 0a 01 07 0a 02 08 06", kErrorInvalidFieldId, "0a 02 05 06"},
      {"0a 05 80 80 80 80 00 0a 02 08 05", kErrorInvalidFieldId, "08 05"},
      {"0a 01 08 0a 02 10 02", kErrorCorruptedData, "10 02"},
      {"0a 02 12 05 0a 02 08 05", kErrorInvalidLength, "08 05"},
      {"0a 01 0b 0a 02 08 05", kErrorInvalidWireType, "08 05"},
      {"0a 02 08 05 0a 02 08 06", nullptr, "0a 02 05 06"},
  };
  for (const Case& c : cases) {
    ScopedRoot root;
    const std::vector<std::uint8_t> bytes = FromHex(c.hex);
    ASSERT_EQ(Pbio_MergeFromBuffer(root.object(), bytes.data(), bytes.size()), 1) << c.hex;
    Pbio_Object* merged = Pbio_GetObject(root.object(), 1);
    for (std::uint64_t r = 0; r < merged->count; ++r) {
      EXPECT_NE(merged->records[r].field_id, 0u) << c.hex;
    }
    EXPECT_EQ(Hex(Serialize(merged)), c.merged) << c.hex;
    if (c.error == nullptr) {
      EXPECT_EQ(Pbio_GetError(root.object()), nullptr) << c.hex;
    } else {
      EXPECT_STREQ(Pbio_GetError(root.object()), c.error) << c.hex;
    }
    // What the library writes for the parent parses back without a fault.
    const std::vector<std::uint8_t> written = Serialize(root.object());
    ScopedRoot again;
    EXPECT_EQ(Pbio_MergeFromBuffer(again.object(), written.data(), written.size()), 1) << c.hex;
    EXPECT_EQ(Hex(Serialize(Pbio_GetObject(again.object(), 1))), c.merged) << c.hex;
  }
}

TEST(PbioNested, ParsedMessageIsRewrittenByTheLibrarysRules) {
  ScopedRoot root;
  Pbio_Object* parent = root.object();
  const std::vector<std::uint8_t> bytes = FromHex("0a 04 08 01 08 02");
  ASSERT_EQ(Pbio_MergeFromBuffer(parent, bytes.data(), bytes.size()), 1);
  EXPECT_EQ(Hex(Serialize(parent)), "0a 04 08 01 08 02");  // unread: as it came
  Pbio_IndexObject(parent, 1, 0);
  EXPECT_EQ(Pbio_GetBytesCount(parent, 1), 0u);
  EXPECT_EQ(Hex(Serialize(parent)), "0a 04 0a 02 01 02");
}

TEST(PbioNested, SharedObjectIsWrittenWhereverItIsAdded) {
  ScopedRoot root;
  Pbio_Object* parent = root.object();
  Pbio_Object* shared = Pbio_AllocateObject(parent);
  Pbio_AddObject(parent, 1, shared);
  Pbio_AddObject(parent, 2, shared);
  Pbio_AddBool(shared, 1, 1);
  EXPECT_EQ(Hex(Serialize(parent)), "0a 02 08 01 12 02 08 01");
}

TEST(PbioNested, CyclesAreRefused) {
  ScopedRoot root;
  Pbio_Object* a = Pbio_AllocateObject(root.object());
  Pbio_Object* b = Pbio_AddNewObject(a, 1);
  Pbio_Object* c = Pbio_AddNewObject(b, 1);
  Pbio_AddObject(a, 2, a);
  EXPECT_STREQ(Pbio_GetError(a), kErrorCycle);
  Pbio_AddObject(c, 2, a);
  EXPECT_EQ(c->count, 0u);
  Pbio_AddObject(c, 2, b);
  EXPECT_EQ(c->count, 0u);
  // Copies that would put an object inside itself are refused too.
  Pbio_ShallowCopy(a, a);
  Pbio_ShallowCopyField(a, a, 1);
  EXPECT_EQ(a->count, 1u);
  Pbio_ShallowCopy(a, c);
  Pbio_ShallowCopyField(a, b, 1);
  EXPECT_EQ(c->count, 0u);
  EXPECT_EQ(b->count, 1u);
  EXPECT_EQ(Hex(Serialize(a)), "0a 02 0a 00");
  // Sharing without a cycle stays allowed.
  Pbio_AddObject(a, 3, c);
  EXPECT_EQ(Hex(Serialize(a)), "0a 02 0a 00 1a 00");
}

TEST(PbioNested, AddingAChainDeeperThanTheLimitIsRefused) {
  ScopedRoot root;
  Pbio_Object* top = Pbio_AllocateObject(root.object());
  Pbio_Object* level = top;
  for (int i = 0; i < kMaxDepth + 5; ++i) level = Pbio_AddNewObject(level, 1);
  Pbio_AddObject(root.object(), 1, top);
  EXPECT_EQ(root.object()->count, 0u);
  EXPECT_STREQ(Pbio_GetError(root.object()), kErrorTooDeep);
}

// Regression: adds went on past the depth the writer goes to (a 600-deep
// chain was accepted without an error) and a later write failed; copies
// counted the levels below the copied records but not those above the
// destination; and writing an object measured too deep replaced the depth
// text with "serialized length of object exceeds 2GB maximum".
TEST(PbioNested, NestingLimitHoldsForAddsCopiesAndWrites) {
  for (const int depth : {kMaxDepth - 1, kMaxDepth, kMaxDepth + 1, 600}) {
    SCOPED_TRACE(depth);
    const bool fits = depth <= kMaxDepth;
    {  // A chain of adds: the add past the limit is refused, what fits stays.
      ScopedRoot root;
      Pbio_Object* level = root.object();
      Pbio_Object* last_linked = level;
      for (int i = 0; i < depth; ++i) {
        Pbio_Object* next = Pbio_AddNewObject(level, 1);
        if (i < kMaxDepth) last_linked = next;
        level = next;
      }
      EXPECT_EQ(last_linked->count, 0u);
      if (fits) {
        EXPECT_EQ(Pbio_GetError(root.object()), nullptr);
      } else {
        EXPECT_STREQ(Pbio_GetError(level), kErrorAddTooDeep);
        EXPECT_FALSE(IsSharedEmpty(level));
        // What the refused add handed out is attached to nothing.
        Pbio_AddInt32(level, 5, 1);
      }
      bool ok = false;
      const std::vector<std::uint8_t> bytes = Serialize(root.object(), &ok);
      EXPECT_TRUE(ok);
      // At least a tag and a length per linked level.
      EXPECT_GE(bytes.size(), 2u * static_cast<std::size_t>(std::min(depth, kMaxDepth)));
    }
    if (depth <= kMaxDepth + 1) {  // a copy that would reach `depth`
      ScopedRoot root;
      Pbio_Object* destination = root.object();
      for (int i = 0; i < 100; ++i) destination = Pbio_AddNewObject(destination, 1);
      Pbio_Object* source = Pbio_AllocateObject(root.object());
      Pbio_Object* level = source;
      for (int i = 0; i < depth - 100; ++i) level = Pbio_AddNewObject(level, 1);
      ASSERT_EQ(Pbio_GetError(root.object()), nullptr);
      Pbio_ShallowCopy(source, destination);
      EXPECT_EQ(destination->count, fits ? 1u : 0u);
      if (fits) {
        EXPECT_EQ(Pbio_GetError(root.object()), nullptr);
      } else {
        EXPECT_STREQ(Pbio_GetError(root.object()), kErrorTooDeep);
      }
    }
    if (depth <= kMaxDepth + 1) {  // `depth` deep all the same: the writer refuses it
      ScopedRoot root;
      testing::NestTo(root.object(), depth);
      ASSERT_EQ(Pbio_GetError(root.object()), nullptr);
      EXPECT_EQ(NestsTooDeep(root.object()), !fits);
      const std::uint32_t length = Pbio_GetWriteBufferLength(root.object());
      if (fits) {
        EXPECT_LT(length, kMaxObjectLength);
        continue;
      }
      EXPECT_EQ(length, kMaxObjectLength);
      EXPECT_STREQ(Pbio_GetError(root.object()), kErrorTooDeep);
      std::uint8_t byte = 0;
      EXPECT_EQ(Pbio_WriteToBuffer(root.object(), &byte, length), 0);
      EXPECT_STREQ(Pbio_GetError(root.object()), kErrorTooDeep);
    }
  }
}

// Regression: when the record array could not grow, the add handed out the
// new object although no field held it, so whatever the caller wrote into
// it was lost from the message without a failed write. Out of memory now
// gives the shared empty object, which takes no write.
TEST(PbioNested, AddThatRunsOutOfMemoryGivesTheSharedEmptyObject) {
  struct OneSlab {
    static void* Allocate(std::uint64_t size, void* user) {
      int& slabs = *static_cast<int*>(user);
      if (slabs++ != 0) return nullptr;
      return ::operator new(size);
    }
    static void Free(void* block, std::uint64_t, void*) { ::operator delete(block); }
  };
  int unlinked = 0;
  int refused = 0;
  for (std::uint32_t spare = 0; spare < 64; spare += 8) {
    int slabs = 0;
    Pbio_Root* root = Pbio_Create2(&OneSlab::Allocate, &OneSlab::Free, &slabs);
    ASSERT_NE(root, nullptr);
    // Shift where the slab runs out between the object and its record.
    (void)root->arena.AllocateBytes(spare, 8);
    Pbio_Object* top = Pbio_GetRootObject(root);
    for (std::uint32_t id = 1; id < 200; ++id) {
      const std::uint64_t before = top->count;
      Pbio_Object* child = Pbio_AddNewObject(top, id);
      if (IsSharedEmpty(child)) {
        ++refused;
        EXPECT_STREQ(Pbio_GetError(top), kErrorOutOfMemory);
        Pbio_AddInt32(child, 1, 1);
        EXPECT_EQ(child->count, 0u);
      } else if (top->count != before + 1 || top->records[before].value.object != child) {
        ++unlinked;
      }
    }
    Pbio_Destroy(root);
  }
  EXPECT_GT(refused, 0);
  EXPECT_EQ(unlinked, 0);
}

// Objects shared along many paths: each level holds the next one twice, so
// the chain has 2^levels paths. Cycle checks must still finish and decide.
TEST(PbioNested, CycleCheckOfWidelySharedObjectsFinishes) {
  for (int levels : {3, 40, kMaxDepth - 1, kMaxDepth}) {
    ScopedRoot root;
    Pbio_Object* bottom = Pbio_AllocateObject(root.object());
    Pbio_Object* top = bottom;
    for (int i = 0; i < levels; ++i) {
      Pbio_Object* above = Pbio_AllocateObject(root.object());
      Pbio_AddObject(above, 1, top);
      Pbio_AddObject(above, 2, top);
      top = above;
    }
    ASSERT_EQ(Pbio_GetError(root.object()), nullptr) << levels;
    // Sharing the chain is fine while it stays within the depth limit.
    Pbio_AddObject(root.object(), 1, top);
    EXPECT_EQ(root.object()->count, levels < kMaxDepth ? 1u : 0u) << levels;
    if (levels >= kMaxDepth) {
      EXPECT_STREQ(Pbio_GetError(root.object()), kErrorTooDeep);
    }
    // The top placed under the bottom would close a cycle.
    Pbio_AddObject(bottom, 1, top);
    EXPECT_EQ(bottom->count, 0u) << levels;
    EXPECT_NE(Pbio_GetError(root.object()), nullptr) << levels;
  }
}

// Within one root a copy shares nested objects: a change through either
// is seen through both.
TEST(PbioCopy, CopiesRecordsAndSharesWhatTheyPointTo) {
  ScopedRoot root;
  Pbio_Object* source = Pbio_AllocateObject(root.object());
  Pbio_Object* destination = Pbio_AllocateObject(root.object());
  Pbio_AddInt32(source, 1, 5);
  Pbio_Object* nested = Pbio_AddNewObject(source, 2);
  Pbio_AddInt32(destination, 1, 9);
  Pbio_ShallowCopy(source, destination);
  EXPECT_EQ(Pbio_IndexInt32(destination, 1, 0), 9);
  EXPECT_EQ(Pbio_GetInt32(destination, 1), 5);
  EXPECT_EQ(Pbio_GetObject(destination, 2), nested);
  Pbio_AddInt32(Pbio_GetObject(destination, 2), 7, 1);
  EXPECT_EQ(Pbio_GetInt32(Pbio_GetObject(source, 2), 7), 1);
  const std::uint64_t before = destination->count;
  Pbio_ShallowCopyField(source, destination, 30);
  EXPECT_EQ(destination->count, before);
  Pbio_ShallowCopyField(source, destination, 1);
  EXPECT_EQ(Pbio_GetInt32Count(destination, 1), 3u);
}

// Into another root the nested object is the destination root's own copy:
// it dies with that root, not with the source's, and changes stay apart.
TEST(PbioCopy, CopiesIntoAnotherRootOwnTheirNestedObjects) {
  ScopedRoot source_root;
  ScopedRoot destination_root;
  Pbio_Object* source = source_root.object();
  Pbio_Object* destination = destination_root.object();
  Pbio_AddInt32(Pbio_AddNewObject(source, 2), 1, 4);
  Pbio_ShallowCopy(source, destination);
  Pbio_Object* copy = Pbio_GetObject(destination, 2);
  EXPECT_NE(copy, Pbio_GetObject(source, 2));
  EXPECT_EQ(copy->root, destination_root.root());
  EXPECT_EQ(copy->depth, 1u);
  EXPECT_EQ(Pbio_GetInt32(copy, 1), 4);
  Pbio_AddInt32(copy, 7, 1);
  EXPECT_EQ(Pbio_GetInt32Count(Pbio_GetObject(source, 2), 7), 0u);
}

TEST(PbioCopy, ParsingThroughTheCopyLeavesTheSourceAlone) {
  ScopedRoot source_root;
  ScopedRoot destination_root;
  const std::vector<std::uint8_t> bytes = FromHex("0a 02 08 01 0a 02 08 02");
  ASSERT_EQ(Pbio_MergeFromBuffer(source_root.object(), bytes.data(), bytes.size()), 1);
  Pbio_ShallowCopy(source_root.object(), destination_root.object());
  Pbio_Object* merged = Pbio_GetObject(destination_root.object(), 1);
  EXPECT_EQ(merged->root, destination_root.root());
  EXPECT_EQ(Pbio_GetInt32Count(merged, 1), 2u);
  EXPECT_EQ(Pbio_GetBytesCount(source_root.object(), 1), 2u);
  EXPECT_EQ(Pbio_GetObjectCount(source_root.object(), 1), 2u);
}

TEST(PbioCopy, BuffersAreAlignedAndEmptyOnesValid) {
  ScopedRoot root;
  for (std::uint32_t length : {0u, 1u, 3u, 17u, 5000u}) {
    std::uint8_t* buffer = Pbio_AllocateBuffer(root.object(), length);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer) % 16, 0u);
    for (std::uint32_t i = 0; i < length; ++i) buffer[i] = 0xab;
  }
}

}  // namespace
}  // namespace pbio
