#include "schema_object/pbio_object.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "foundations/testing/counting_allocator.h"
#include "quendalith/c_schema.h"
#include "schema_object/pbio.h"
#include "schema_object/testing/pbio.h"

namespace pbio {
namespace {

using testing::ExhaustedRoot;
using testing::ScopedRoot;

// Records every slab the arena asks for.
struct SlabLog {
  std::vector<std::uint64_t> allocated;
  std::vector<std::uint64_t> freed;
  int fail_after = -1;  // allocations allowed before the allocator fails
  static void* Allocate(std::uint64_t size, void* user) {
    auto* log = static_cast<SlabLog*>(user);
    if (log->fail_after == 0) return nullptr;
    if (log->fail_after > 0) --log->fail_after;
    log->allocated.push_back(size);
    return ::operator new(size);
  }
  static void Free(void* block, std::uint64_t size, void* user) {
    static_cast<SlabLog*>(user)->freed.push_back(size);
    ::operator delete(block);
  }
};

std::vector<std::uint32_t> Ids(const Pbio_Object* object) {
  std::vector<std::uint32_t> ids;
  for (std::uint64_t i = 0; i < object->count; ++i) ids.push_back(object->records[i].field_id);
  return ids;
}

TEST(PbioArena, SlabsStartAt1024AndDoubleUnlessARequestIsLarger) {
  SlabLog log;
  Pbio_Root* root = Pbio_Create2(&SlabLog::Allocate, &SlabLog::Free, &log);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(log.allocated, (std::vector<std::uint64_t>{1024}));
  // Fill the first slab, then ask for more.
  ASSERT_NE(root->arena.AllocateBytes(root->arena.bytes_left, 1), nullptr);
  ASSERT_NE(root->arena.AllocateBytes(8, 8), nullptr);
  EXPECT_EQ(log.allocated.back(), 2048u);
  ASSERT_NE(root->arena.AllocateBytes(5000, 8), nullptr);
  EXPECT_EQ(log.allocated.back(), 5032u);
  ASSERT_NE(root->arena.AllocateBytes(root->arena.bytes_left + 1, 8), nullptr);
  EXPECT_EQ(log.allocated.back(), 10064u);
  for (std::uint64_t alignment : {1u, 8u, 16u, 64u}) {
    auto address = reinterpret_cast<std::uintptr_t>(root->arena.AllocateBytes(3, alignment));
    EXPECT_EQ(address % alignment, 0u) << alignment;
  }
  Pbio_Destroy(root);
  // Newest first, each with the size it was allocated with.
  EXPECT_EQ(log.freed, (std::vector<std::uint64_t>{10064, 5032, 2048, 1024}));
}

// A large copied payload must not set the size of the slabs after it: the
// next record array would otherwise cost a slab twice the payload's size,
// and a reader holding one large entity would hold three times its bytes.
TEST(PbioArena, LargeRequestGetsItsOwnSlabAndLeavesTheDoublingAlone) {
  SlabLog log;
  Pbio_Root* root = Pbio_Create2(&SlabLog::Allocate, &SlabLog::Free, &log);
  ASSERT_NE(root, nullptr);
  const std::uint64_t left = root->arena.bytes_left;
  constexpr std::uint64_t kLarge = 4 << 20;
  void* large = root->arena.AllocateBytes(kLarge, 16);
  ASSERT_NE(large, nullptr);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(large) % 16, 0u);
  EXPECT_TRUE(root->arena.Owns(large));
  EXPECT_TRUE(root->arena.Owns(static_cast<std::uint8_t*>(large) + kLarge - 1));
  ASSERT_EQ(log.allocated.size(), 2u);
  EXPECT_LE(log.allocated.back(), kLarge + 64);
  std::memset(large, 0xab, kLarge);
  // Small requests still carve from the first slab, then double from it.
  EXPECT_EQ(root->arena.bytes_left, left);
  ASSERT_NE(root->arena.AllocateBytes(8, 8), nullptr);
  EXPECT_EQ(log.allocated.size(), 2u);
  ASSERT_NE(root->arena.AllocateBytes(root->arena.bytes_left + 1, 8), nullptr);
  EXPECT_EQ(log.allocated.back(), 2048u);
  ASSERT_NE(root->arena.AllocateBytes(100000, 8), nullptr);
  Pbio_Destroy(root);
  auto sorted = [](std::vector<std::uint64_t> sizes) {
    std::sort(sizes.begin(), sizes.end());
    return sizes;
  };
  EXPECT_EQ(sorted(log.freed), sorted(log.allocated));

  // On an arena without a slab yet, the large one is the first slab.
  SlabLog bare_log;
  const SlabSource bare_source{&SlabLog::Allocate, &SlabLog::Free, &bare_log};
  SlabAllocator bare{&bare_source, 0, nullptr, nullptr};
  ASSERT_NE(bare.AllocateBytes(kLarge, 8), nullptr);
  ASSERT_NE(bare.AllocateBytes(8, 8), nullptr);
  EXPECT_EQ(bare_log.allocated.back(), 1024u);
  bare.FreeAll();
  EXPECT_EQ(sorted(bare_log.freed), sorted(bare_log.allocated));
}

// Slabs double up to a fixed size and stay there: a root that grows to
// hundreds of MiB asks for blocks the C library keeps for reuse, not for
// ever larger ones it maps afresh for every root.
TEST(PbioArena, SlabsStopDoublingAtTheirLargestSize) {
  constexpr std::uint64_t kLargestSlab = 16 << 20;
  SlabLog log;
  const SlabSource source{&SlabLog::Allocate, &SlabLog::Free, &log};
  SlabAllocator arena{&source, 0, nullptr, nullptr};
  while (log.allocated.size() < 20) {
    arena.bytes_left = 0;  // each small request takes the next slab
    ASSERT_NE(arena.AllocateBytes(8, 8), nullptr);
  }
  EXPECT_EQ(log.allocated[0], 1024u);
  EXPECT_EQ(log.allocated[14], kLargestSlab);
  for (std::size_t i = 15; i < log.allocated.size(); ++i) {
    EXPECT_EQ(log.allocated[i], kLargestSlab) << i;
  }
  arena.FreeAll();
}

TEST(PbioArena, FailingAllocatorIsReportedNotDereferenced) {
  SlabLog refuse_all;
  refuse_all.fail_after = 0;
  EXPECT_EQ(Pbio_Create2(&SlabLog::Allocate, &SlabLog::Free, &refuse_all), nullptr);

  SlabLog log;
  log.fail_after = 1;  // the root's slab only
  Pbio_Root* root = Pbio_Create2(&SlabLog::Allocate, &SlabLog::Free, &log);
  ASSERT_NE(root, nullptr);
  Pbio_Object* object = Pbio_GetRootObject(root);
  // Fill the slab so that the next record array needs a new one.
  ASSERT_NE(root->arena.AllocateBytes(root->arena.bytes_left, 1), nullptr);
  Pbio_AddInt32(object, 1, 5);
  EXPECT_EQ(object->count, 0u);
  EXPECT_STREQ(Pbio_GetError(object), kErrorOutOfMemory);
  EXPECT_EQ(Pbio_AllocateBuffer(object, 16), nullptr);
  // Calls that never return null hand out the shared empty object.
  Pbio_Object* spare = Pbio_AllocateObject(object);
  ASSERT_EQ(spare, SharedEmptyObject());
  EXPECT_EQ(spare->count, 0u);
  EXPECT_EQ(Pbio_AddNewObject(object, 2), SharedEmptyObject());
  EXPECT_EQ(Pbio_GetObject(object, 3), SharedEmptyObject());
  static const std::uint8_t kWire[] = {0x08, 0x01};
  EXPECT_EQ(Pbio_MergeFromBuffer(object, kWire, sizeof kWire), 0);
  Pbio_Destroy(root);
}

TEST(PbioArena, EveryByteOfARootReturnsThroughTheInstalledAllocator) {
  quendalith::testing_support::CountingAllocator counting;
  Pbio_Root* root = Pbio_Create();
  ASSERT_NE(root, nullptr);
  Pbio_Object* object = Pbio_GetRootObject(root);
  for (std::uint32_t id = 1; id <= 500; ++id) Pbio_AddUint64(object, id, id);
  Pbio_AddNewObject(object, 600);
  EXPECT_GT(counting.allocations(), 3);
  EXPECT_EQ(counting.last_state(), counting.state());
  Pbio_Destroy(root);
  EXPECT_EQ(counting.outstanding_bytes(), 0);
  EXPECT_EQ(counting.allocations(), counting.deallocations());
}

// A root sized by Pbio_FirstSlabBytes for a copy of the bytes and what
// MergeArenaBytes counts parses them into its first slab: one allocation,
// and the same object a root of the default size gets. So does one sized by
// MergeArenaBytesKeepingValues that parses the caller's bytes and keeps only
// the values: nothing refers to those bytes afterwards.
TEST(PbioArena, SizedRootHoldsACountedParseInItsFirstSlab) {
  std::vector<std::uint8_t> long_run;
  for (int i = 0; i < 300; ++i) long_run.insert(long_run.end(), {0x08, 0x05});
  struct Case {
    const char* name;
    std::vector<std::uint8_t> wire;
    bool one_slab;  // false: only the parse's outcome is checked
  };
  const Case cases[] = {
      {"empty", {}, true},
      {"scalars", testing::FromHex("08 96 01 11 01 02 03 04 05 06 07 08 1d 01 02 03 04"), true},
      {"bytes and nested", testing::FromHex("1a 03 61 62 63 22 04 08 01 10 02"), true},
      {"varint run", testing::FromHex("08 01 08 02 08 03 08 04 10 07"), true},
      {"fixed32 run", testing::FromHex("0d 01 00 00 00 0d 02 00 00 00 0d 03 00 00 00"), true},
      {"fixed64 run",
       testing::FromHex("09 01 00 00 00 00 00 00 00 09 02 00 00 00 00 00 00 00"), true},
      {"descending ids", testing::FromHex("18 03 10 02 08 01"), true},
      {"mixed order", testing::FromHex("10 02 08 01 10 03 18 04 08 05"), true},
      {"run longer than the stack room", long_run, false},
      {"truncated", testing::FromHex("08 01 12 05 61"), false},
      {"empty values", testing::FromHex("0a 00 12 00 18 01"), true},
      {"values out of order", testing::FromHex("1a 02 63 64 0a 01 61 12 00 0a 01 62"), true},
  };
  for (const bool keeping : {false, true})
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (keeping ? ", keeping values" : ", over a copy"));
    const auto length = static_cast<std::uint32_t>(c.wire.size());
    const std::uint64_t data =
        keeping ? MergeArenaBytesKeepingValues(c.wire.data(), length)
                : ((length + 7) & ~std::uint64_t{7}) + MergeArenaBytes(c.wire.data(), length);
    SlabLog log;
    Pbio_Root* sized = Pbio_CreateSized(Pbio_FirstSlabBytes(data), &SlabLog::Allocate,
                                        &SlabLog::Free, &log);
    ASSERT_NE(sized, nullptr);
    // A root on an allocator other than the library's keeps a copy of its
    // functions behind the root record.
    const std::uint64_t slab = Pbio_FirstSlabBytes(data) + sizeof(SlabSource);
    const bool line_aligned = slab >= kPbioLineAlignedFirstSlab;
    EXPECT_EQ(log.allocated,
              (std::vector<std::uint64_t>{
                  slab + (line_aligned ? pbio::SlabAllocator::kLineAlignSlack : 0)}));
    if (line_aligned) {
      // The slab, with the root record at its start, lies on a cache line.
      EXPECT_EQ((reinterpret_cast<std::uintptr_t>(sized) - pbio::SlabAllocator::kSlabHeaderSize) % 64,
                0u);
    }
    // Keeping values, the caller's bytes are parsed and then overwritten.
    std::vector<std::uint8_t> callers(c.wire);
    callers.push_back(0);
    std::uint8_t* copy = callers.data();
    if (!keeping) {
      copy = static_cast<std::uint8_t*>(sized->arena.AllocateBytes(length, 8));
      ASSERT_TRUE(length == 0 || copy != nullptr);
      if (length != 0) std::memcpy(copy, c.wire.data(), length);
    }
    ScopedRoot plain;
    const std::uint8_t parsed = Pbio_MergeFromBuffer(Pbio_GetRootObject(sized), copy, length);
    EXPECT_EQ(parsed, Pbio_MergeFromBuffer(plain.object(), c.wire.data(), length));
    if (keeping) {
      EXPECT_TRUE(KeepDelimitedValues(Pbio_GetRootObject(sized)));
      const Pbio_Object* object = Pbio_GetRootObject(sized);
      for (std::uint64_t i = 0; i < object->count; ++i) {
        if (object->records[i].data_type != kBytes || object->records[i].length == 0) continue;
        EXPECT_TRUE(sized->arena.Owns(object->records[i].value.pointer)) << i;
      }
      std::fill(callers.begin(), callers.end(), 0xee);
    }
    if (c.one_slab) {
      EXPECT_EQ(log.allocated.size(), 1u);
      // Exact, but for the sort's scratch array a strictly descending
      // input does without.
      if (std::string(c.name) != "descending ids") {
        EXPECT_EQ(sized->arena.bytes_left, 0u);
      }
    }
    EXPECT_EQ(Ids(Pbio_GetRootObject(sized)), Ids(plain.object()));
    EXPECT_EQ(testing::Hex(testing::Serialize(Pbio_GetRootObject(sized))),
              testing::Hex(testing::Serialize(plain.object())));
    // Writes beyond the counted size take later slabs, as in any root.
    for (std::uint32_t id = 1; id <= 64; ++id) Pbio_AddUint64(Pbio_GetRootObject(sized), 100, id);
    EXPECT_EQ(Pbio_GetUint64Count(Pbio_GetRootObject(sized), 100), 64u);
    EXPECT_GT(log.allocated.size(), 1u);
    Pbio_Destroy(sized);
    // Every block goes back whole, the one the slab was placed in too.
    std::vector<std::uint64_t> allocated = log.allocated, freed = log.freed;
    std::sort(allocated.begin(), allocated.end());
    std::sort(freed.begin(), freed.end());
    EXPECT_EQ(freed, allocated);
  }
}

TEST(PbioArena, SizedRootRefusesAFailingAllocatorAndKeepsRoomForItsRecord) {
  SlabLog refuse_all;
  refuse_all.fail_after = 0;
  EXPECT_EQ(Pbio_CreateSized(Pbio_FirstSlabBytes(64), &SlabLog::Allocate, &SlabLog::Free,
                             &refuse_all),
            nullptr);
  // A size below the root record's own is raised to it (with the copy of
  // the allocator's functions, which are not the library's).
  SlabLog log;
  Pbio_Root* root = Pbio_CreateSized(1, &SlabLog::Allocate, &SlabLog::Free, &log);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(log.allocated,
            (std::vector<std::uint64_t>{Pbio_FirstSlabBytes(0) + sizeof(SlabSource)}));
  Pbio_AddInt32(Pbio_GetRootObject(root), 1, 5);
  EXPECT_EQ(Pbio_GetInt32(Pbio_GetRootObject(root), 1), 5);
  Pbio_Destroy(root);
  EXPECT_EQ(log.freed.size(), 2u);
}

TEST(PbioArena, LargeSizedRootsOwnTheirLinesWhateverTheBlocksAlignment) {
  // Blocks at every 8-byte offset from a line: the slab starts on the next
  // line past the block's first word, ends within the block, and the block
  // goes back as it came, with its size.
  struct Offsetting {
    std::uint64_t offset = 0;
    std::vector<std::pair<void*, std::uint64_t>> freed;
    static void* Allocate(std::uint64_t size, void* user) {
      auto* self = static_cast<Offsetting*>(user);
      // Exactly `size` bytes past the offset: a write beyond them is caught.
      auto* base =
          static_cast<std::uint8_t*>(::operator new(self->offset + size, std::align_val_t{64}));
      return base + self->offset;
    }
    static void Free(void* block, std::uint64_t size, void* user) {
      auto* self = static_cast<Offsetting*>(user);
      self->freed.emplace_back(block, size);
      ::operator delete(static_cast<std::uint8_t*>(block) - self->offset, std::align_val_t{64});
    }
  };
  for (std::uint64_t offset = 0; offset < 64; offset += 8) {
    SCOPED_TRACE(offset);
    Offsetting allocator;
    allocator.offset = offset;
    const std::uint64_t bytes = Pbio_FirstSlabBytes(600);
    ASSERT_GE(bytes, kPbioLineAlignedFirstSlab);
    Pbio_Root* root = Pbio_CreateSized(bytes, &Offsetting::Allocate, &Offsetting::Free, &allocator);
    ASSERT_NE(root, nullptr);
    const auto slab = reinterpret_cast<std::uintptr_t>(root) - pbio::SlabAllocator::kSlabHeaderSize;
    EXPECT_EQ(slab % 64, 0u);
    // All of the promised room is there: filled to the last byte.
    const std::uint64_t left = root->arena.bytes_left;
    auto* data = static_cast<std::uint8_t*>(root->arena.AllocateBytes(left, 1));
    ASSERT_NE(data, nullptr);
    std::memset(data, 0xee, left);
    EXPECT_TRUE(root->arena.Owns(data + left - 1));
    Pbio_Destroy(root);
    ASSERT_EQ(allocator.freed.size(), 1u);
    EXPECT_EQ(allocator.freed[0].second,
              bytes + sizeof(SlabSource) + pbio::SlabAllocator::kLineAlignSlack);
  }
}

TEST(PbioObject, AppendKeepsIdsSortedAndEqualIdsInInsertionOrder) {
  ScopedRoot root;
  Pbio_Object* object = root.object();
  Pbio_AddInt32(object, 5, 50);
  Pbio_AddInt32(object, 3, 30);
  Pbio_AddInt32(object, 5, 51);
  Pbio_AddInt32(object, 1, 10);
  EXPECT_EQ(Ids(object), (std::vector<std::uint32_t>{1, 3, 5, 5}));
  EXPECT_EQ(Pbio_IndexInt32(object, 5, 0), 50);
  EXPECT_EQ(Pbio_IndexInt32(object, 5, 1), 51);
}

TEST(PbioObject, CapacityGrowsFourEightSixteenAndDoublesFromThree) {
  ScopedRoot root;
  Pbio_Object* object = root.object();
  const std::vector<std::uint64_t> expected = {4, 4, 4, 4, 8, 8, 8, 8, 16};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    Pbio_AddBool(object, static_cast<std::uint32_t>(i + 1), 1);
    EXPECT_EQ(object->capacity, expected[i]) << "after addition " << i + 1;
  }
  // An array of exactly three slots (as a merge allocates) grows to six.
  Pbio_Object* merged = Pbio_AllocateObject(object);
  merged->records = static_cast<Field*>(root.root()->arena.AllocateBytes(3 * sizeof(Field), 8));
  merged->capacity = 3;
  for (std::uint32_t id = 1; id <= 4; ++id) Pbio_AddBool(merged, id, 1);
  EXPECT_EQ(merged->capacity, 6u);
  EXPECT_EQ(Ids(merged), (std::vector<std::uint32_t>{1, 2, 3, 4}));
}

TEST(PbioObject, ClearReusesTheArrayAndRemeasuresReusedSlots) {
  ScopedRoot root;
  Pbio_Object* object = root.object();
  static const std::int32_t kBig[] = {300, 300};
  static const std::int32_t kSmall[] = {1, 2};
  Pbio_AddInt32List(object, 1, kBig, 2);
  EXPECT_EQ(Pbio_GetWriteBufferLength(object), 6u);  // 0a 04 ac 02 ac 02
  Field* array = object->records;
  Pbio_Clear(object);
  EXPECT_EQ(object->count, 0u);
  Pbio_AddInt32List(object, 1, kSmall, 2);
  EXPECT_EQ(object->records, array);
  EXPECT_EQ(testing::Hex(testing::Serialize(object)), "0a 02 01 02");
  // A varint list inserted where a bytes record used to sit is measured too.
  Pbio_Clear(object);
  static const std::uint8_t kText[] = {'a', 'b', 'c', 'd', 'e', 'f', 'g'};
  Pbio_AddBytes(object, 5, kText, 7);
  Pbio_AddInt32List(object, 1, kSmall, 2);
  EXPECT_EQ(testing::Hex(testing::Serialize(object)), "0a 02 01 02 2a 07 61 62 63 64 65 66 67");
}

TEST(PbioObject, ClearFieldRemovesEveryRecordOfTheIdOnly) {
  ScopedRoot root;
  Pbio_Object* object = root.object();
  for (std::uint32_t id : {1u, 3u, 3u, 5u}) Pbio_AddUint32(object, id, id * 10);
  const std::uint64_t capacity = object->capacity;
  Pbio_ClearField(object, 3);
  EXPECT_EQ(Ids(object), (std::vector<std::uint32_t>{1, 5}));
  EXPECT_EQ(object->capacity, capacity);
  Pbio_ClearField(object, 4);
  EXPECT_EQ(Ids(object), (std::vector<std::uint32_t>{1, 5}));
  EXPECT_EQ(Pbio_GetUint32(object, 5), 50u);
  Pbio_AddUint32(object, 2, 20);
  EXPECT_EQ(Ids(object), (std::vector<std::uint32_t>{1, 2, 5}));
}

TEST(PbioObject, UniqueFieldIds) {
  struct Case {
    std::vector<std::uint32_t> ids;
    std::vector<std::uint32_t> unique;
  };
  const Case cases[] = {
      {{}, {}},
      {{7}, {7}},
      {{3, 3, 5, 9, 9}, {3, 5, 9}},
      {{1, 536870911, 1}, {1, 536870911}},
  };
  for (const Case& c : cases) {
    ScopedRoot root;
    for (std::uint32_t id : c.ids) Pbio_AddInt64(root.object(), id, 1);
    ASSERT_EQ(Pbio_GetUniqueFieldIdCount(root.object()), c.unique.size());
    std::vector<std::uint32_t> out(c.unique.size());
    Pbio_GetUniqueFieldIds(root.object(), out.data());
    EXPECT_EQ(out, c.unique);
  }
}

TEST(PbioObject, FieldIdsThatCannotBeEncodedAreRefused) {
  ScopedRoot root;
  Pbio_Object* object = root.object();
  Pbio_AddInt32(object, kMaxFieldId, 1);
  EXPECT_EQ(Pbio_GetError(object), nullptr);
  for (std::uint32_t id : {kMaxFieldId + 1, 0x80000000u, 0xffffffffu}) {
    Pbio_AddInt32(object, id, 1);
    Pbio_AddBytes(object, id, nullptr, 0);
    Pbio_AddNewObject(object, id);
  }
  EXPECT_EQ(object->count, 1u);
  EXPECT_STREQ(Pbio_GetError(object), kErrorFieldIdTooLarge);
  EXPECT_EQ(testing::Hex(testing::Serialize(object)), "f8 ff ff ff 0f 01");

  // Field number 0 is written as a tag no parser accepts, this one included.
  Pbio_AddBool(object, 0, 1);
  Pbio_AddBytes(object, 0, nullptr, 0);
  Pbio_AddNewObject(object, 0);
  EXPECT_EQ(object->count, 1u);
  EXPECT_STREQ(Pbio_GetError(object), kErrorFieldIdZero);
}

// The cursor only caches: every read must equal the same read on a fresh
// copy of the object, whatever the order of reads.
TEST(PbioCursor, ReadsInAnyOrderMatchAFreshSearch) {
  ScopedRoot root;
  Pbio_Object* object = root.object();
  static const std::int32_t kList[] = {7, 8, 9};
  static const std::uint8_t kPacked[] = {0x01, 0x96, 0x01, 0x03};
  Pbio_AddInt32(object, 2, 5);
  Pbio_AddInt32List(object, 2, kList, 3);
  Pbio_AddBytes(object, 2, kPacked, sizeof kPacked);
  Pbio_AddFixed32(object, 2, 11);
  Pbio_AddInt32(object, 4, 40);
  Pbio_AddInt32List(object, 2, kList, 0);
  Pbio_AddInt32(object, 2, 6);
  const std::vector<std::int32_t> expected = {5, 7, 8, 9, 1, 150, 3, 6};
  ASSERT_EQ(Pbio_GetInt32Count(object, 2), expected.size());
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> reads = {
      {2, 0}, {2, 1}, {2, 2}, {2, 5}, {2, 4}, {2, 7}, {2, 8}, {4, 0}, {2, 6},
      {2, 3}, {1, 0}, {2, 5}, {2, 6}, {9, 0}, {2, 2}, {4, 0}, {2, 0}, {2, 1}};
  for (const auto& [id, index] : reads) {
    const std::int32_t want =
        id == 2 ? (index < expected.size() ? expected[index] : 0) : (id == 4 && index == 0 ? 40 : 0);
    EXPECT_EQ(Pbio_IndexInt32(object, id, index), want) << id << "/" << index;
    // Interleave other interpretations on the same field.
    EXPECT_EQ(Pbio_GetFixed32(object, 2), 11u);
    EXPECT_EQ(Pbio_GetBytesCount(object, 2), 1u);
  }
}

TEST(PbioCursor, SurvivesInsertionsBeforeAndAfterIt) {
  ScopedRoot root;
  Pbio_Object* object = root.object();
  Pbio_AddInt32(object, 5, 1);
  Pbio_AddInt32(object, 5, 2);
  EXPECT_EQ(Pbio_IndexInt32(object, 5, 5), 0);  // failed lookup
  Pbio_AddInt32(object, 5, 3);
  EXPECT_EQ(Pbio_IndexInt32(object, 5, 5), 0);
  EXPECT_EQ(Pbio_IndexInt32(object, 5, 2), 3);
  EXPECT_EQ(Pbio_IndexInt32(object, 5, 1), 2);
  Pbio_AddInt32(object, 1, 100);  // before the cursor's record
  EXPECT_EQ(Pbio_IndexInt32(object, 5, 2), 3);
  EXPECT_EQ(Pbio_IndexInt32(object, 7, 0), 0);  // absent: cursor at a lower bound
  Pbio_AddInt32(object, 7, 70);
  Pbio_AddInt32(object, 6, 60);
  EXPECT_EQ(Pbio_IndexInt32(object, 7, 0), 70);
  EXPECT_EQ(Pbio_IndexInt32(object, 6, 0), 60);
  EXPECT_EQ(Pbio_IndexInt32(object, 1, 0), 100);
}

TEST(PbioErrors, TextStaysAfterALaterSuccess) {
  ScopedRoot root;
  Pbio_Object* object = root.object();
  EXPECT_EQ(Pbio_GetError(object), nullptr);
  static const std::uint8_t kBad[] = {0x08};
  static const std::uint8_t kGood[] = {0x08, 0x01};
  EXPECT_EQ(Pbio_MergeFromBuffer(object, kBad, 1), 0);
  EXPECT_EQ(Pbio_MergeFromBuffer(object, kGood, 2), 1);
  EXPECT_STREQ(Pbio_GetError(Pbio_AllocateObject(object)), kErrorCorruptedData);
}

}  // namespace
}  // namespace pbio

namespace pbio {
namespace {

// Fails each allocation of a build-write-parse-read workload in turn: every
// run must end cleanly, with the failure reported, never dereferenced.
TEST(PbioArena, SurvivesAFailureAtEveryAllocation) {
  static const std::int64_t kList[] = {1, -2, 3};
  auto workload = [](bool* reported) {
    Pbio_Root* root = Pbio_Create();
    if (root == nullptr) {
      *reported = true;
      return;
    }
    Pbio_Object* object = Pbio_GetRootObject(root);
    for (std::uint32_t id = 40; id > 0; --id) Pbio_AddInt64List(object, id, kList, 3);
    Pbio_Object* child = Pbio_AddNewObject(object, 50);
    for (std::uint32_t id = 1; id < 30; ++id) Pbio_AddBool(child, id, 1);
    const std::vector<std::uint8_t> bytes = testing::Serialize(object);
    Pbio_Object* copy = Pbio_AllocateObject(object);
    (void)Pbio_MergeFromBuffer(copy, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    (void)Pbio_GetObject(copy, 50);
    (void)Pbio_GetInt64Count(copy, 7);
    *reported = Pbio_GetError(object) != nullptr;
    Pbio_Destroy(root);
  };
  int failures_seen = 0;
  for (std::int64_t n = 1; n <= 12; ++n) {
    quendalith::testing_support::CountingAllocator counting;
    counting.FailAllocationNumber(n);
    bool reported = false;
    workload(&reported);
    if (counting.allocations() >= n) {
      EXPECT_TRUE(reported) << "allocation " << n << " failed silently";
      ++failures_seen;
    }
    EXPECT_EQ(counting.outstanding_bytes(), 0) << n;
  }
  EXPECT_GT(failures_seen, 3);
}

// Regression: every root carried a 64-byte spare object of its own for the
// reads that must return an object when none can be allocated.
TEST(PbioSharedEmpty, EveryRootHandsOutTheOneSharedObjectWhenMemoryRunsOut) {
  using namespace worker::c;
  ExhaustedRoot first;
  ExhaustedRoot second;
  ASSERT_NE(first.root(), nullptr);
  ASSERT_NE(second.root(), nullptr);
  Pbio_Object* const shared = SharedEmptyObject();
  for (Pbio_Object* object : {first.object(), second.object()}) {
    EXPECT_EQ(Schema_AllocateObject(object), shared);
    EXPECT_EQ(Schema_AddObject(object, 2), shared);
    EXPECT_EQ(Schema_GetObject(object, 3), shared);
    EXPECT_EQ(Schema_IndexObject(object, 3, 4), shared);
    // The failure is the root's own too, and nothing was added to it.
    EXPECT_STREQ(Schema_GetError(object), kErrorOutOfMemory);
    EXPECT_EQ(Schema_GetUniqueFieldIdCount(object), 0u);
  }
  EXPECT_STREQ(Schema_GetError(shared), kErrorOutOfMemory);
  EXPECT_EQ(shared->count, 0u);
}

// Any thread may hold the shared object at once, so no call may write to it
// or to its root; each write into it fails and leaves it empty.
TEST(PbioSharedEmpty, TakesNoWriteAndReadsAsEmpty) {
  using namespace worker::c;
  Pbio_Object* const shared = SharedEmptyObject();
  ScopedRoot other;
  Pbio_AddInt32(other.object(), 1, 5);
  Pbio_AddNewObject(other.object(), 2);
  static const std::int32_t kInts[] = {1, 2};
  static const std::int64_t kLongs[] = {1, 2};
  static const std::uint32_t kUints[] = {1, 2};
  static const std::uint64_t kUlongs[] = {1, 2};
  static const float kFloats[] = {1, 2};
  static const double kDoubles[] = {1, 2};
  static const std::uint8_t kBools[] = {1, 0};
  static const std::uint8_t kWire[] = {0x08, 0x01, 0x12, 0x00};
  struct Case {
    const char* name;
    std::function<void(Pbio_Object*)> call;
  };
  const Case cases[] = {
      {"AddFloat", [](Pbio_Object* o) { Schema_AddFloat(o, 1, 1); }},
      {"AddDouble", [](Pbio_Object* o) { Schema_AddDouble(o, 1, 1); }},
      {"AddBool", [](Pbio_Object* o) { Schema_AddBool(o, 1, 1); }},
      {"AddInt32", [](Pbio_Object* o) { Schema_AddInt32(o, 1, 1); }},
      {"AddInt64", [](Pbio_Object* o) { Schema_AddInt64(o, 1, 1); }},
      {"AddUint32", [](Pbio_Object* o) { Schema_AddUint32(o, 1, 1); }},
      {"AddUint64", [](Pbio_Object* o) { Schema_AddUint64(o, 1, 1); }},
      {"AddSint32", [](Pbio_Object* o) { Schema_AddSint32(o, 1, -1); }},
      {"AddSint64", [](Pbio_Object* o) { Schema_AddSint64(o, 1, -1); }},
      {"AddFixed32", [](Pbio_Object* o) { Schema_AddFixed32(o, 1, 1); }},
      {"AddFixed64", [](Pbio_Object* o) { Schema_AddFixed64(o, 1, 1); }},
      {"AddSfixed32", [](Pbio_Object* o) { Schema_AddSfixed32(o, 1, 1); }},
      {"AddSfixed64", [](Pbio_Object* o) { Schema_AddSfixed64(o, 1, 1); }},
      {"AddEntityId", [](Pbio_Object* o) { Schema_AddEntityId(o, 1, 1); }},
      {"AddEnum", [](Pbio_Object* o) { Schema_AddEnum(o, 1, 1); }},
      {"AddBytes", [](Pbio_Object* o) { Schema_AddBytes(o, 1, kBools, 2); }},
      {"AddFloatList", [](Pbio_Object* o) { Schema_AddFloatList(o, 1, kFloats, 2); }},
      {"AddDoubleList", [](Pbio_Object* o) { Schema_AddDoubleList(o, 1, kDoubles, 2); }},
      {"AddBoolList", [](Pbio_Object* o) { Schema_AddBoolList(o, 1, kBools, 2); }},
      {"AddInt32List", [](Pbio_Object* o) { Schema_AddInt32List(o, 1, kInts, 2); }},
      {"AddInt64List", [](Pbio_Object* o) { Schema_AddInt64List(o, 1, kLongs, 2); }},
      {"AddUint32List", [](Pbio_Object* o) { Schema_AddUint32List(o, 1, kUints, 2); }},
      {"AddUint64List", [](Pbio_Object* o) { Schema_AddUint64List(o, 1, kUlongs, 2); }},
      {"AddSint32List", [](Pbio_Object* o) { Schema_AddSint32List(o, 1, kInts, 2); }},
      {"AddSint64List", [](Pbio_Object* o) { Schema_AddSint64List(o, 1, kLongs, 2); }},
      {"field id 0", [](Pbio_Object* o) { Schema_AddInt32(o, 0, 1); }},
      {"field id too large", [](Pbio_Object* o) { Schema_AddInt32(o, 1u << 29, 1); }},
      {"AddObject",
       [](Pbio_Object* o) { EXPECT_EQ(Schema_AddObject(o, 2), SharedEmptyObject()); }},
      {"add an object", [&](Pbio_Object* o) { Pbio_AddObject(o, 2, other.object()); }},
      {"add itself", [](Pbio_Object* o) { Pbio_AddObject(o, 2, o); }},
      {"AllocateObject",
       [](Pbio_Object* o) { EXPECT_EQ(Schema_AllocateObject(o), SharedEmptyObject()); }},
      {"AllocateBuffer", [](Pbio_Object* o) { EXPECT_EQ(Schema_AllocateBuffer(o, 16), nullptr); }},
      {"MergeFromBuffer",
       [](Pbio_Object* o) { EXPECT_EQ(Schema_MergeFromBuffer(o, kWire, sizeof kWire), 0); }},
      {"MergeFromBuffer, malformed",
       [](Pbio_Object* o) { EXPECT_EQ(Schema_MergeFromBuffer(o, kWire, 3), 0); }},
      {"MergeFromBuffer, nothing",
       [](Pbio_Object* o) { EXPECT_EQ(Schema_MergeFromBuffer(o, kWire, 0), 1); }},
      {"Clear", [](Pbio_Object* o) { Schema_Clear(o); }},
      {"ClearField", [](Pbio_Object* o) { Schema_ClearField(o, 1); }},
      {"ShallowCopy into it", [&](Pbio_Object* o) { Schema_ShallowCopy(other.object(), o); }},
      {"ShallowCopyField into it",
       [&](Pbio_Object* o) { Schema_ShallowCopyField(other.object(), o, 2); }},
      {"ShallowCopy onto itself", [](Pbio_Object* o) { Schema_ShallowCopy(o, o); }},
      {"ShallowCopy from it", [&](Pbio_Object* o) { Schema_ShallowCopy(o, other.object()); }},
      {"GetWriteBufferLength", [](Pbio_Object* o) { EXPECT_EQ(Schema_GetWriteBufferLength(o), 0u); }},
      {"SerializeToBuffer",
       [](Pbio_Object* o) {
         std::uint8_t byte = 0;
         EXPECT_EQ(Schema_SerializeToBuffer(o, &byte, 0), 1);
         EXPECT_EQ(Schema_SerializeToBuffer(o, &byte, 1), 0);
       }},
      {"reads",
       [](Pbio_Object* o) {
         EXPECT_EQ(Schema_GetInt32Count(o, 1), 0u);
         EXPECT_EQ(Schema_GetInt32(o, 1), 0);
         EXPECT_EQ(Schema_IndexUint64(o, 1, 2), 0u);
         EXPECT_EQ(Schema_GetBytesCount(o, 1), 0u);
         EXPECT_EQ(Schema_GetBytes(o, 1), nullptr);
         EXPECT_EQ(Schema_GetObjectCount(o, 1), 0u);
         EXPECT_EQ(Schema_GetObject(o, 1), SharedEmptyObject());
         EXPECT_EQ(Schema_IndexObject(o, 1, 0), SharedEmptyObject());
         EXPECT_EQ(Schema_GetUniqueFieldIdCount(o), 0u);
       }},
  };
  Pbio_Root saved;
  std::memcpy(static_cast<void*>(&saved), shared->root, sizeof saved);
  for (const Case& c : cases) {
    c.call(shared);
    EXPECT_EQ(std::memcmp(&saved, shared->root, sizeof saved), 0) << c.name << " wrote to it";
    EXPECT_EQ(Schema_GetUniqueFieldIdCount(shared), 0u) << c.name;
    EXPECT_STREQ(Schema_GetError(shared), kErrorOutOfMemory) << c.name;
  }
  // The other root was only read, and its object still holds what it held.
  EXPECT_EQ(Pbio_GetError(other.object()), nullptr);
  EXPECT_EQ(Schema_GetUniqueFieldIdCount(other.object()), 2u);
}

}  // namespace
}  // namespace pbio
