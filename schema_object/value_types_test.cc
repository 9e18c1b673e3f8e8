/*
 * Checks how schema values are created, filled, copied, moved and destroyed, both normally and
 * when an allocation fails or a value is too large or too deep to copy. Content is often compared
 * as hex of the serialized bytes in protobuf wire format, so "08 07" reads as field 1, varint 7.
 * The memory tests use a counting allocator to fail a chosen allocation and to confirm at the end
 * that no bytes are outstanding. A test owns the handles it gets from the create and copy
 * functions and gives them to the matching destroy function, while the move test works on local
 * values.
 */
#include "schema_object/value_types.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "foundations/testing/counting_allocator.h"
#include "schema_object/testing/value.h"
#include "schema_object/testing/pbio.h"

namespace quendalith {
namespace {

using testing_support::ClearedList;
using testing_support::CountingAllocator;
using testing_support::SerializedHex;
using worker::c::Schema_ComponentUpdate;

TEST(ComponentUpdate, NewUpdateIsEmpty) {
  Schema_ComponentUpdate* update = CreateComponentUpdate();
  ASSERT_NE(update, nullptr);
  EXPECT_EQ(ClearedFieldCount(update), 0u);
  EXPECT_EQ(Pbio_GetUniqueFieldIdCount(update->fields), 0u);
  EXPECT_EQ(Pbio_GetUniqueFieldIdCount(update->events), 0u);
  // fields and events must be two objects, and fields must not be the root itself, or ids written
  // to one would show up in the other.
  EXPECT_NE(update->fields, update->events);
  EXPECT_NE(update->fields, Pbio_GetRootObject(update->root.get()));
  EXPECT_EQ(worker::c::Schema_ComponentUpdateGetError(update), nullptr);
  DestroyComponentUpdate(update);
}

// Cleared ids are held twice: in a list that keeps order and repeats, and in the set
// update->cleared. Each case replays its steps on a new update and checks both. In "twice", adding
// 5 two times gives the list 5, 5 but a set of one id, and 4 and 6 stay not cleared.
TEST(ComponentUpdate, ClearedFieldsKeepListAndSetInStep) {
  enum Op { kAdd, kClearAll };
  struct Step {
    Op op;
    std::uint32_t id;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::uint32_t> list;
    std::vector<std::uint32_t> cleared;
    std::vector<std::uint32_t> not_cleared;
  };
  // A kClearAll step ignores its id, so 0 is only a filler there. 536870911 is 2^29 - 1, the
  // largest field number protobuf allows.
  const Case cases[] = {
      {"twice", {{kAdd, 5}, {kAdd, 5}}, {5, 5}, {5}, {4, 6}},
      {"order kept", {{kAdd, 7}, {kAdd, 3}, {kAdd, 9}}, {7, 3, 9}, {3, 7, 9}, {1}},
      {"cleared all", {{kAdd, 5}, {kAdd, 5}, {kClearAll, 0}}, {}, {}, {5}},
      {"after clearing", {{kAdd, 5}, {kClearAll, 0}, {kAdd, 8}}, {8}, {8}, {5}},
      {"id zero and max", {{kAdd, 0}, {kAdd, 536870911}}, {0, 536870911}, {0, 536870911}, {}},
  };
  for (const Case& c : cases) {
    Schema_ComponentUpdate* update = CreateComponentUpdate();
    for (const Step& s : c.steps) {
      if (s.op == kAdd) {
        AddClearedField(update, s.id);
      } else {
        ClearClearedFields(update);
      }
    }
    EXPECT_EQ(ClearedList(update), c.list) << c.name;
    for (std::uint32_t i = 0; i < c.list.size(); ++i) {
      EXPECT_EQ(IndexClearedField(update, i), c.list[i]) << c.name;
    }
    for (std::uint32_t id : c.cleared) EXPECT_TRUE(IsFieldCleared(update, id)) << c.name << id;
    for (std::uint32_t id : c.not_cleared) EXPECT_FALSE(IsFieldCleared(update, id)) << c.name;
    // Catches extra ids in the set that the membership checks did not ask about. It relies on
    // c.cleared naming each distinct id once.
    EXPECT_EQ(update->cleared.size(), c.cleared.size()) << c.name;
    // Cleared ids never leak into the fields object.
    EXPECT_EQ(Pbio_GetUniqueFieldIdCount(update->fields), 0u) << c.name;
    DestroyComponentUpdate(update);
  }
}

TEST(ComponentUpdate, CopyIsIndependent) {
  Schema_ComponentUpdate* source = CreateComponentUpdate();
  AddClearedField(source, 7);
  AddClearedField(source, 3);
  AddClearedField(source, 7);
  Pbio_AddInt32(source->fields, 1, 150);
  Pbio_AddInt32(source->events, 2, 1);

  Schema_ComponentUpdate* copy = CopyComponentUpdate(source);
  ASSERT_NE(copy, nullptr);
  // The repeated 7 must survive, so a copy rebuilt from the set alone would fail here.
  EXPECT_EQ(ClearedList(copy), (std::vector<std::uint32_t>{7, 3, 7}));
  EXPECT_TRUE(IsFieldCleared(copy, 7));
  EXPECT_TRUE(IsFieldCleared(copy, 3));
  // Tag 08 is field 1 shifted left by three with wire type 0. 150 takes two varint bytes: its low
  // seven bits, 0x16, plus the continuation bit give 96, and the remaining bit gives 01.
  EXPECT_EQ(SerializedHex(copy->fields), "08 96 01");
  EXPECT_EQ(SerializedHex(copy->events), "10 01");

  // The copy alone is changed in three ways: an id added, the list cleared, a field written.
  // Storage shared with source would show in the checks that follow.
  AddClearedField(copy, 11);
  ClearClearedFields(copy);
  Pbio_AddInt32(copy->fields, 1, 2);
  EXPECT_EQ(ClearedList(source), (std::vector<std::uint32_t>{7, 3, 7}));
  EXPECT_FALSE(IsFieldCleared(source, 11));
  EXPECT_EQ(SerializedHex(source->fields), "08 96 01");

  DestroyComponentUpdate(source);
  // Read after source is gone, so the copy cannot depend on its memory. Field 1 now holds 150 and
  // 2, which serialize packed: tag 0a (field 1, length-delimited), length 03, then 96 01 and 02.
  EXPECT_EQ(SerializedHex(copy->fields), "0a 03 96 01 02");
  DestroyComponentUpdate(copy);
}

// Every allocation is made to fail in turn while cleared ids are added: no
// exception escapes, and the list and the set never disagree.
TEST(ComponentUpdate, ClearedListAndSetAgreeWhenMemoryRunsOut) {
  CountingAllocator counter;
  constexpr std::uint32_t kIds = 300;
  auto add_all = [](Schema_ComponentUpdate* update) {
    for (std::uint32_t id = 1; id <= kIds; ++id) AddClearedField(update, id);
  };
  Schema_ComponentUpdate* probe = CreateComponentUpdate();
  // Taken after the probe exists, so total counts only what the adds allocate. The loop below
  // likewise arms the failure after creating its update, which keeps the numbering the same.
  const std::int64_t before = counter.allocations();
  add_all(probe);
  const std::int64_t total = counter.allocations() - before;
  DestroyComponentUpdate(probe);
  // Without this, a total of zero would skip the loop and the test would pass without failing a
  // single allocation.
  ASSERT_GT(total, 1);
  for (std::int64_t failing = 1; failing <= total; ++failing) {
    Schema_ComponentUpdate* update = CreateComponentUpdate();
    ASSERT_NE(update, nullptr);
    counter.FailAllocationNumber(failing);
    ASSERT_NO_THROW(add_all(update)) << failing;
    // Ends the failure mode before the checks, which must judge the update and not run short of
    // memory themselves.
    counter.FailAllocationNumber(-(1 << 30));
    const std::vector<std::uint32_t> list = ClearedList(update);
    std::set<std::uint32_t> listed(list.begin(), list.end());
    // Each id is added once, so a repeat in the list would be an error. The list may be shorter
    // than kIds, since an add that ran out of memory can leave its id out.
    EXPECT_EQ(listed.size(), list.size()) << failing;
    EXPECT_EQ(listed.size(), update->cleared.size()) << failing;
    // Equal sizes together with every listed id being in the set mean that both hold exactly the
    // same ids.
    for (std::uint32_t id : listed) EXPECT_TRUE(IsFieldCleared(update, id)) << failing;
    DestroyComponentUpdate(update);
  }
  EXPECT_EQ(counter.outstanding_bytes(), 0);
}

// A copy is exact, or (memory ran out) empty with the cause as its error
// text; null only when the handle itself could not be allocated.
TEST(ComponentUpdate, CopyIsExactOrEmptyWithTheCauseWhenMemoryRunsOut) {
  CountingAllocator counter;
  Schema_ComponentUpdate* source = CreateComponentUpdate();
  for (std::uint32_t id = 1; id <= 200; ++id) {
    // Ids 1 to 200 modulo 150 give 1 to 149, then 0, then 1 to 50 again: 200 list entries but 150
    // distinct ids, so list and set differ in size and both must be copied correctly.
    AddClearedField(source, id % 150);
    Pbio_AddInt64(source->fields, id + 1000, -static_cast<std::int64_t>(id));
  }
  Pbio_AddInt32(source->events, 1, 4);
  const std::vector<std::uint32_t> list = ClearedList(source);
  const std::string fields = SerializedHex(source->fields);
  const std::string events = SerializedHex(source->events);
  const std::int64_t before = counter.allocations();
  // A trial copy, destroyed at once, measures how many allocations one copy makes. The handle is
  // among them, which is why the loop below can also see null.
  DestroyComponentUpdate(CopyComponentUpdate(source));
  const std::int64_t total = counter.allocations() - before;
  int refused = 0;
  for (std::int64_t failing = 1; failing <= total; ++failing) {
    counter.FailAllocationNumber(failing);
    Schema_ComponentUpdate* copy = CopyComponentUpdate(source);
    counter.FailAllocationNumber(-(1 << 30));
    if (copy == nullptr) {
      ++refused;
      continue;
    }
    // An error text means nothing may be kept: list, set, fields and events are each checked, so a
    // half-made copy fails.
    if (worker::c::Schema_ComponentUpdateGetError(copy) != nullptr) {
      EXPECT_STREQ(worker::c::Schema_ComponentUpdateGetError(copy), ::pbio::kErrorOutOfMemory);
      EXPECT_EQ(ClearedFieldCount(copy), 0u) << failing;
      EXPECT_TRUE(copy->cleared.empty()) << failing;
      EXPECT_EQ(SerializedHex(copy->fields), "") << failing;
      EXPECT_EQ(SerializedHex(copy->events), "") << failing;
      ++refused;
      DestroyComponentUpdate(copy);
      continue;
    }
    // No error text is a promise of a full copy, even though an allocation was set to fail during
    // it.
    EXPECT_EQ(ClearedList(copy), list) << failing;
    EXPECT_EQ(copy->cleared, source->cleared) << failing;
    EXPECT_EQ(SerializedHex(copy->fields), fields) << failing;
    EXPECT_EQ(SerializedHex(copy->events), events) << failing;
    DestroyComponentUpdate(copy);
  }
  // Guards against a loop in which no failure ever reached the copy, which would leave the refusal
  // branches untested.
  EXPECT_GT(refused, 0);
  DestroyComponentUpdate(source);
  EXPECT_EQ(counter.outstanding_bytes(), 0);
}

// Regression: the copy functions returned null, which a C caller that
// follows the header cannot expect. The copy is empty and says why.
TEST(ComponentUpdate, CopyOfTwoGiBFieldsOrEventsIsEmptyWithTheCause) {
  static const std::uint8_t kByte = 0;
  for (const bool in_events : {false, true}) {
    Schema_ComponentUpdate* source = CreateComponentUpdate();
    AddClearedField(source, 3);
    Pbio_AddInt32(source->fields, 1, 1);
    // The claimed 0x7ffffffa bytes plus one tag byte and a five-byte length come to exactly 2^31,
    // one more than a signed 32-bit length can hold. Only one real byte stands behind the pointer,
    // so source must not be serialized here.
    Pbio_AddBytes(in_events ? source->events : source->fields, 2, &kByte, 0x7ffffffau);
    Schema_ComponentUpdate* copy = worker::c::Schema_CopyComponentUpdate(source);
    ASSERT_NE(copy, nullptr) << in_events;
    EXPECT_STREQ(worker::c::Schema_ComponentUpdateGetError(copy), ::pbio::kErrorTooLarge);
    EXPECT_EQ(ClearedFieldCount(copy), 0u);
    EXPECT_EQ(worker::c::Schema_IsComponentUpdateFieldCleared(copy, 3), 0);
    // When the events are the large part, fields alone would fit. It must still be empty, because
    // a copy is all or nothing.
    EXPECT_EQ(SerializedHex(copy->fields), "");
    EXPECT_EQ(SerializedHex(copy->events), "");
    DestroyComponentUpdate(copy);
    DestroyComponentUpdate(source);
  }
}

// Regression: a moved-from update kept pointers into the arena it had
// given away.
TEST(ComponentUpdate, MovingLeavesNoPointersIntoTheMovedArena) {
  // A local value, not a handle, so its destructor releases it and DestroyComponentUpdate must not
  // be called on it.
  Schema_ComponentUpdate source;
  Pbio_AddInt32(source.fields, 1, 7);
  AddClearedField(&source, 4);
  Pbio_Object* fields = source.fields;
  Schema_ComponentUpdate moved(std::move(source));
  // The same address shows that the move hands over the existing objects and does not copy them.
  EXPECT_EQ(moved.fields, fields);
  EXPECT_TRUE(moved.valid());
  EXPECT_FALSE(source.valid());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(source.fields, nullptr);
  EXPECT_EQ(source.events, nullptr);
  EXPECT_TRUE(source.cleared.empty());

  // The target already has contents of its own when it is assigned to, so this covers replacing a
  // live value, unlike the move construction above.
  Schema_ComponentUpdate assigned;
  assigned = std::move(moved);
  EXPECT_EQ(assigned.fields, fields);
  EXPECT_TRUE(IsFieldCleared(&assigned, 4));
  EXPECT_FALSE(moved.valid());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(moved.fields, nullptr);
  EXPECT_EQ(SerializedHex(assigned.fields), "08 07");
}

// The four single-root value types share one implementation; each is run
// through the same checks.
template <typename T>
class RootValueTest : public ::testing::Test {};
using RootValueTypes =
    ::testing::Types<worker::c::Schema_GenericData, worker::c::Schema_ComponentData,
                     worker::c::Schema_CommandRequest, worker::c::Schema_CommandResponse>;
// Each TYPED_TEST of this suite runs once for every listed type, with TypeParam naming the current
// one.
TYPED_TEST_SUITE(RootValueTest, RootValueTypes);

TYPED_TEST(RootValueTest, DeepCopySurvivesTheSource) {
  TypeParam* source = CreateRootValue<TypeParam>();
  ASSERT_NE(source, nullptr);
  Pbio_Object* object = RootValueObject(source);
  // The caller's bytes are referenced by the source; the copy must not be.
  std::string text = "hello";
  Pbio_AddBytes(object, 1, reinterpret_cast<const std::uint8_t*>(text.data()),
                static_cast<std::uint32_t>(text.size()));
  Pbio_Object* nested = Pbio_AddNewObject(object, 2);
  Pbio_AddInt32(nested, 1, -1);
  // Length 2 takes only "he" from the same buffer, which checks that the length given is used and
  // not the end of the string.
  Pbio_AddBytes(nested, 2, reinterpret_cast<const std::uint8_t*>(text.data()), 2);
  const std::string want = SerializedHex(object);

  TypeParam* copy = CopyRootValue(source);
  ASSERT_NE(copy, nullptr);
  DestroyRootValue(source);
  // Same length, so the string's buffer is overwritten in place. A copy that still pointed at the
  // caller's bytes would now read "xxxxx".
  text.assign(text.size(), 'x');

  Pbio_Object* copied = RootValueObject(copy);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(Pbio_GetBytes(copied, 1)),
                        Pbio_GetBytesLength(copied, 1)),
            "hello");
  Pbio_Object* copied_nested = Pbio_GetObject(copied, 2);
  EXPECT_EQ(Pbio_GetInt32(copied_nested, 1), -1);
  EXPECT_EQ(Pbio_GetBytesLength(copied_nested, 2), 2u);
  EXPECT_EQ(std::memcmp(Pbio_GetBytes(copied_nested, 2), "he", 2), 0);
  EXPECT_EQ(SerializedHex(copied), want);
  DestroyRootValue(copy);
}

// An empty result alone does not tell success from failure, as a refused copy is empty too. The
// null error text is what marks this one as good.
TYPED_TEST(RootValueTest, CopyOfEmptyIsEmptyWithoutError) {
  TypeParam* source = CreateRootValue<TypeParam>();
  TypeParam* copy = CopyRootValue(source);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(Pbio_GetUniqueFieldIdCount(RootValueObject(copy)), 0u);
  EXPECT_EQ(Pbio_GetError(RootValueObject(copy)), nullptr);
  DestroyRootValue(source);
  DestroyRootValue(copy);
}

// A source that cannot be copied gives an empty copy whose error text names
// the cause (regression: null, which the header did not allow for).
TYPED_TEST(RootValueTest, CopyThatCannotBeMadeIsEmptyWithTheCause) {
  // Measuring never reads the bytes, so one small buffer can stand for a
  // value of 2 GiB.
  static const std::uint8_t kByte = 0;
  TypeParam* large = CreateRootValue<TypeParam>();
  Pbio_AddInt32(RootValueObject(large), 1, 1);
  // With tag and length this field takes 2^31 bytes, and field 1 adds two more.
  Pbio_AddBytes(RootValueObject(large), 2, &kByte, 0x7ffffffau);
  TypeParam* deep = CreateRootValue<TypeParam>();
  ::pbio::testing::NestTo(RootValueObject(deep), ::pbio::kMaxDepth + 1);
  // Both sources are built before the loop, and each is destroyed in its own pass.
  const std::pair<TypeParam*, const char*> cases[] = {{large, ::pbio::kErrorTooLarge},
                                                      {deep, ::pbio::kErrorTooDeep}};
  for (const auto& [source, error] : cases) {
    TypeParam* copy = CopyRootValue(source);
    ASSERT_NE(copy, nullptr) << error;
    EXPECT_STREQ(Pbio_GetError(RootValueObject(copy)), error);
    EXPECT_EQ(RootValueObject(copy)->count, 0u);
    DestroyRootValue(copy);
    DestroyRootValue(source);
  }
}

TYPED_TEST(RootValueTest, DestroyNullDoesNothing) {
  DestroyRootValue<TypeParam>(nullptr);
  DestroyComponentUpdate(nullptr);
}

// Creation must release the handle again when the slab after it fails. The null result cannot show
// that, so the outstanding byte count at the end does.
TYPED_TEST(RootValueTest, FailedAllocationsGiveNullAndLeakNothing) {
  CountingAllocator counter;
  // The handle, then the root's first slab.
  for (int failing = 1; failing <= 2; ++failing) {
    counter.FailAllocationNumber(failing);
    EXPECT_EQ(CreateRootValue<TypeParam>(), nullptr) << failing;
  }
  counter.FailAllocationNumber(-1000);
  TypeParam* source = CreateRootValue<TypeParam>();
  ASSERT_NE(source, nullptr);
  for (int i = 0; i < 200; ++i) Pbio_AddInt64(RootValueObject(source), i + 1, -i);
  const std::string want = SerializedHex(RootValueObject(source));
  for (int failing = 1; failing <= 4; ++failing) {
    counter.FailAllocationNumber(failing);
    TypeParam* copy = CopyRootValue(source);
    // Three outcomes are accepted: null, an empty value with an error text, or an exact copy. A
    // partial copy without an error is not.
    if (copy != nullptr) {
      if (Pbio_GetError(RootValueObject(copy)) == nullptr) {
        EXPECT_EQ(SerializedHex(RootValueObject(copy)), want) << failing;
      } else {
        EXPECT_EQ(RootValueObject(copy)->count, 0u) << failing;
      }
      DestroyRootValue(copy);
    }
  }
  DestroyRootValue(source);
  EXPECT_EQ(counter.outstanding_bytes(), 0);
}

// A sized value is one block from the installed allocator (its handle in
// its root's first slab); it grows, copies and is destroyed as any other,
// and every byte goes back through the same allocator.
TEST(SizedRootValue, IsOneBlockThatBehavesAsAnyValue) {
  CountingAllocator counter;
  // Room for the first record array (four records).
  auto* data = CreateSizedRootValue<worker::c::Schema_ComponentData>(4 * sizeof(pbio::Field));
  ASSERT_NE(data, nullptr);
  // One allocation in total, where CreateRootValue takes separate ones for the handle and the
  // first slab.
  EXPECT_EQ(counter.allocations(), 1);
  EXPECT_EQ(counter.last_state(), counter.state());
  Pbio_Object* fields = RootValueObject(data);
  Pbio_AddInt32(fields, 1, 7);
  EXPECT_EQ(counter.allocations(), 1);  // fits the room asked for
  // Beyond it: more slabs, a nested object, a value that lives on.
  for (std::uint32_t i = 0; i < 200; ++i) Pbio_AddUint64(fields, 2, i);
  Pbio_AddInt32(Pbio_AddNewObject(fields, 3), 1, 4);
  EXPECT_GT(counter.allocations(), 1);
  auto* copy = CopyRootValue(data);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(SerializedHex(RootValueObject(copy)), SerializedHex(fields));
  DestroyRootValue(data);
  // Read after data is destroyed, so the copy must own its 200 values.
  EXPECT_EQ(Pbio_GetUint64Count(RootValueObject(copy), 2), 200u);
  DestroyRootValue(copy);
  EXPECT_EQ(counter.outstanding_bytes(), 0);
  EXPECT_EQ(counter.allocations(), counter.deallocations());

  // The handle shares the single block, so one failed allocation is enough to give null with
  // nothing left to release.
  counter.FailNextAllocations(1);
  EXPECT_EQ(CreateSizedRootValue<worker::c::Schema_CommandRequest>(16), nullptr);
  DestroyRootValue<worker::c::Schema_CommandRequest>(nullptr);
  EXPECT_EQ(counter.outstanding_bytes(), 0);
}

TEST(DeepCopy, TwoGiBSourceLeavesDestinationUntouched) {
  worker::c::Schema_GenericData* source = CreateRootValue<worker::c::Schema_GenericData>();
  worker::c::Schema_GenericData* destination = CreateRootValue<worker::c::Schema_GenericData>();
  static const std::uint8_t kByte = 0;
  // 2^31 - 3 bytes plus six for tag and length make 2^31 + 3, over the limit.
  Pbio_AddBytes(RootValueObject(source), 2, &kByte, 0x80000000u - 3);
  Pbio_AddInt32(RootValueObject(destination), 1, 9);
  Result<> copied = DeepCopy(RootValueObject(source), RootValueObject(destination));
  ASSERT_FALSE(copied.ok());
  EXPECT_EQ(copied.message(),
            "Pbio object copy failed: serialized length of the source object exceeds the 2GiB "
            "maximum");
  // DeepCopy writes into an object the caller already has, so a refused copy must leave field 1 =
  // 9 as it was.
  EXPECT_EQ(SerializedHex(RootValueObject(destination)), "08 09");
  DestroyRootValue(source);
  DestroyRootValue(destination);
}

TEST(DeepCopy, ReplacesTheDestinationsFields) {
  worker::c::Schema_GenericData* source = CreateRootValue<worker::c::Schema_GenericData>();
  worker::c::Schema_GenericData* destination = CreateRootValue<worker::c::Schema_GenericData>();
  Pbio_AddInt32(RootValueObject(source), 2, 3);
  Pbio_AddInt32(RootValueObject(destination), 1, 9);
  ASSERT_TRUE(DeepCopy(RootValueObject(source), RootValueObject(destination)).ok());
  // Only field 2 = 3 remains. A merge would have kept field 1 and given "08 09 10 03".
  EXPECT_EQ(SerializedHex(RootValueObject(destination)), "10 03");
  DestroyRootValue(source);
  DestroyRootValue(destination);
}

}  // namespace
}  // namespace quendalith
