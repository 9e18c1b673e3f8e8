#include "schema_object/pbio_copy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "foundations/testing/counting_allocator.h"
#include "schema_object/pbio.h"
#include "schema_object/testing/pbio.h"

namespace pbio {
namespace {

using testing::FromHex;
using testing::Hex;
using testing::ScopedRoot;
using testing::Serialize;

// What every interpretation reads from one field, as plain numbers.
struct FieldView {
  std::vector<std::uint64_t> varints;
  std::vector<std::uint32_t> fixed32s;
  std::vector<std::uint64_t> fixed64s;
  std::vector<std::string> bytes;
  std::uint32_t objects;
  bool operator==(const FieldView&) const = default;
};

FieldView ViewOf(const Pbio_Object* object, std::uint32_t id) {
  FieldView view;
  view.varints.resize(Pbio_GetUint64Count(object, id));
  Pbio_GetUint64List(object, id, view.varints.data());
  view.fixed32s.resize(Pbio_GetFixed32Count(object, id));
  Pbio_GetFixed32List(object, id, view.fixed32s.data());
  view.fixed64s.resize(Pbio_GetFixed64Count(object, id));
  Pbio_GetFixed64List(object, id, view.fixed64s.data());
  for (std::uint32_t i = 0; i < Pbio_GetBytesCount(object, id); ++i) {
    const std::uint8_t* bytes = Pbio_IndexBytes(object, id, i);
    view.bytes.emplace_back(reinterpret_cast<const char*>(bytes),
                            Pbio_IndexBytesLength(object, id, i));
  }
  view.objects = Pbio_GetObjectCount(object, id);
  return view;
}

std::vector<std::uint32_t> IdsOf(const Pbio_Object* object) {
  std::vector<std::uint32_t> ids(Pbio_GetUniqueFieldIdCount(object));
  Pbio_GetUniqueFieldIds(object, ids.data());
  return ids;
}

template <typename T>
void Repeat(std::vector<T>& values) {
  const std::vector<T> once = values;
  values.insert(values.end(), once.begin(), once.end());
}

FieldView Twice(FieldView view) {
  Repeat(view.varints);
  Repeat(view.fixed32s);
  Repeat(view.fixed64s);
  Repeat(view.bytes);
  view.objects *= 2;
  return view;
}

const std::int32_t kInt32s[] = {-1, 300};
const std::int32_t kSint32s[] = {-1, INT32_MIN};
const std::uint8_t kBools[] = {0, 2};
const float kFloats[] = {1.5f, -0.0f};
const double kDoubles[] = {2.5};
const std::uint64_t kFixed64s[] = {1, UINT64_MAX};
const std::uint8_t kText[] = {'a', 'b', 'c'};
const std::uint8_t kRun[] = {0x01, 0x96, 0x01};

struct Source {
  const char* name;
  std::function<void(Pbio_Object*)> build;
};

// Sources of every record kind a copy must carry over unchanged.
const Source kSources[] = {
    {"empty", [](Pbio_Object*) {}},
    {"one scalar of every type",
     [](Pbio_Object* o) {
       Pbio_AddFloat(o, 1, 1.0f);
       Pbio_AddDouble(o, 2, -3.0);
       Pbio_AddBool(o, 3, 2);
       Pbio_AddInt32(o, 4, -1);
       Pbio_AddInt64(o, 5, -2);
       Pbio_AddUint32(o, 6, 7);
       Pbio_AddUint64(o, 7, UINT64_MAX);
       Pbio_AddSint32(o, 8, -5);
       Pbio_AddSint64(o, 9, INT64_MIN);
       Pbio_AddFixed32(o, 10, 9);
       Pbio_AddFixed64(o, 11, 10);
       Pbio_AddSfixed32(o, 12, -11);
       Pbio_AddSfixed64(o, 13, -12);
     }},
    {"caller arrays, an empty one included, added out of id order",
     [](Pbio_Object* o) {
       Pbio_AddSint32List(o, 9, kSint32s, 2);
       Pbio_AddInt32List(o, 1, kInt32s, 2);
       Pbio_AddBoolList(o, 3, kBools, 2);
       Pbio_AddFloatList(o, 4, kFloats, 2);
       Pbio_AddDoubleList(o, 4, kDoubles, 1);
       Pbio_AddFixed64List(o, 5, kFixed64s, 2);
       Pbio_AddInt32List(o, 6, kInt32s, 0);
       Pbio_AddInt32(o, 1, 4);
     }},
    {"bytes whose varints were counted before the copy",
     [](Pbio_Object* o) {
       Pbio_AddBytes(o, 2, kRun, sizeof kRun);
       Pbio_AddBytes(o, 2, kText, sizeof kText);
       EXPECT_EQ(Pbio_GetInt32Count(o, 2), 5u);
     }},
    {"parsed runs and unread nested bytes",
     [](Pbio_Object* o) {
       static const std::vector<std::uint8_t> kWire =
           FromHex("08 05 0a 02 01 02 12 04 08 01 10 02 1d 00 00 80 3f 12 00");
       ASSERT_EQ(Pbio_MergeFromBuffer(o, kWire.data(), kWire.size()), 1);
     }},
    {"nested objects, one of them in two fields",
     [](Pbio_Object* o) {
       Pbio_Object* shared = Pbio_AddNewObject(o, 2);
       Pbio_AddInt32(shared, 1, 150);
       Pbio_AddBytes(Pbio_AddNewObject(shared, 2), 1, kText, sizeof kText);
       Pbio_AddObject(o, 7, shared);
       Pbio_AddNewObject(o, 2);
     }},
};

// A whole copy writes the source's bytes; a copy field by field writes them
// field by field; a second copy appends after the first, in source order.
TEST(PbioCopy, CopiesReadAndWriteLikeTheirSource) {
  for (const Source& source_case : kSources) {
    SCOPED_TRACE(source_case.name);
    ScopedRoot source_root;
    Pbio_Object* source = source_root.object();
    source_case.build(source);
    const std::vector<std::uint8_t> written = Serialize(source);

    ScopedRoot destination_root;
    Pbio_Object* whole = Pbio_AllocateObject(destination_root.object());
    Pbio_ShallowCopy(source, whole);
    EXPECT_EQ(Hex(Serialize(whole)), Hex(written));
    EXPECT_EQ(IdsOf(whole), IdsOf(source));

    std::vector<std::uint8_t> by_field;
    for (std::uint32_t id : IdsOf(source)) {
      Pbio_Object* one = Pbio_AllocateObject(destination_root.object());
      Pbio_ShallowCopyField(source, one, id);
      EXPECT_EQ(IdsOf(one), std::vector<std::uint32_t>{id});
      const std::vector<std::uint8_t> part = Serialize(one);
      by_field.insert(by_field.end(), part.begin(), part.end());
    }
    EXPECT_EQ(Hex(by_field), Hex(written));

    Pbio_ShallowCopy(source, whole);
    // Checked before the views: reading text as every kind of packed run
    // sets the error text on purpose.
    EXPECT_EQ(Pbio_GetError(whole), nullptr);
    EXPECT_EQ(Pbio_GetError(source), nullptr);
    for (std::uint32_t id : IdsOf(source)) {
      SCOPED_TRACE(id);
      EXPECT_EQ(ViewOf(whole, id), Twice(ViewOf(source, id)));
    }
  }
}

// Objects a, b nested in a (field 1), c nested in b (field 2), a scalar in
// field 5 of a, and two objects of their own: d in the same root, e in
// another.
struct Forest {
  ScopedRoot root;
  ScopedRoot other_root;
  Pbio_Object* a = Pbio_AllocateObject(root.object());
  Pbio_Object* b = Pbio_AddNewObject(a, 1);
  Pbio_Object* c = Pbio_AddNewObject(b, 2);
  Pbio_Object* d = Pbio_AllocateObject(root.object());
  Pbio_Object* e = other_root.object();
  Forest() {
    Pbio_AddInt32(a, 5, 3);
    Pbio_AddInt32(c, 1, 1);
    Pbio_AddObject(a, 3, b);  // b is shared: a holds it twice
  }
  Pbio_Object* Pick(char name) const {
    switch (name) {
      case 'a': return a;
      case 'b': return b;
      case 'c': return c;
      case 'd': return d;
      default: return e;
    }
  }
};

struct CopyCase {
  char source;
  char destination;
  bool whole;  // else field `field_id` only
  std::uint32_t field_id;
  const char* error;  // null when the copy is made
};

TEST(PbioCopy, CopiesThatWouldNestAnObjectInItselfAreRefused) {
  const CopyCase cases[] = {
      {'a', 'a', true, 0, kErrorCycle},
      {'a', 'a', false, 5, kErrorCycle},
      {'a', 'b', true, 0, kErrorCycle},
      {'a', 'c', true, 0, kErrorCycle},
      {'a', 'c', false, 1, kErrorCycle},
      {'a', 'c', false, 3, kErrorCycle},
      {'b', 'c', true, 0, kErrorCycle},
      // Scalars cannot carry an object, and an absent field carries nothing.
      {'a', 'c', false, 5, nullptr},
      {'a', 'b', false, 9, nullptr},
      // Copying down into an ancestor or across to other objects is fine.
      {'b', 'a', true, 0, nullptr},
      {'c', 'a', true, 0, nullptr},
      {'a', 'd', true, 0, nullptr},
      {'a', 'e', true, 0, nullptr},
      {'a', 'e', false, 1, nullptr},
  };
  for (const CopyCase& c : cases) {
    SCOPED_TRACE(std::string(1, c.source) + " into " + c.destination +
                 (c.whole ? "" : ", field " + std::to_string(c.field_id)));
    Forest forest;
    Pbio_Object* source = forest.Pick(c.source);
    Pbio_Object* destination = forest.Pick(c.destination);
    const std::string source_before = Hex(Serialize(source));
    const std::string destination_before = Hex(Serialize(destination));
    const std::uint64_t records_before = destination->count;
    if (c.whole) {
      Pbio_ShallowCopy(source, destination);
    } else {
      Pbio_ShallowCopyField(source, destination, c.field_id);
    }
    EXPECT_EQ(Pbio_GetError(destination), c.error);
    if (c.error != nullptr) {
      EXPECT_EQ(destination->count, records_before);
      EXPECT_EQ(Hex(Serialize(destination)), destination_before);
    } else {
      bool ok = false;
      Serialize(destination, &ok);
      EXPECT_TRUE(ok);
    }
    if (c.error != nullptr) {
      EXPECT_EQ(Hex(Serialize(source)), source_before);
    }
  }
}

// Builds `levels` objects under `top`, each holding the next one twice, and
// returns the lowest.
Pbio_Object* SharedChain(Pbio_Object* top, int levels) {
  Pbio_Object* level = top;
  for (int i = 0; i < levels; ++i) {
    Pbio_Object* next = Pbio_AllocateObject(top);
    Pbio_AddObject(level, 1, next);
    Pbio_AddObject(level, 2, next);
    level = next;
  }
  return level;
}

// Walking every path of such a chain would take 2^levels steps.
TEST(PbioCopy, SharedObjectsAreWalkedOnceWhenCheckingACopy) {
  ScopedRoot root;
  Pbio_Object* top = Pbio_AllocateObject(root.object());
  Pbio_Object* bottom = SharedChain(top, 90);
  Pbio_Object* copy = Pbio_AllocateObject(root.object());
  Pbio_ShallowCopy(top, copy);
  EXPECT_EQ(Pbio_GetError(copy), nullptr);
  EXPECT_EQ(Pbio_GetObjectCount(copy, 1), 1u);
  Pbio_ShallowCopy(top, bottom);
  EXPECT_STREQ(Pbio_GetError(bottom), kErrorCycle);
  EXPECT_EQ(bottom->count, 0u);
}

// An object reached both near the top and deep down: the deep road decides
// whether the nesting is too deep, whichever road the check takes first.
TEST(PbioCopy, NestingTooDeepOnAnyRoadIsRefused) {
  for (const std::uint32_t road_field : {1u, 2u}) {
    SCOPED_TRACE(road_field);
    ScopedRoot root;
    Pbio_Object* source = Pbio_AllocateObject(root.object());
    Pbio_Object* shared = Pbio_AllocateObject(root.object());
    Pbio_Object* tail = shared;
    for (int i = 0; i < kMaxDepth / 2; ++i) tail = Pbio_AddNewObject(tail, 1);
    Pbio_AddObject(source, 3 - road_field, shared);
    Pbio_Object* end = Pbio_AddNewObject(source, road_field);
    for (int i = 0; i < kMaxDepth / 2 + 5; ++i) end = Pbio_AddNewObject(end, 1);
    Pbio_AddObject(end, 1, shared);
    ASSERT_EQ(Pbio_GetError(source), nullptr);

    Pbio_Object* destination = Pbio_AllocateObject(root.object());
    Pbio_ShallowCopy(source, destination);
    EXPECT_STREQ(Pbio_GetError(destination), kErrorTooDeep);
    EXPECT_EQ(destination->count, 0u);
  }
}

TEST(PbioCopy, CheckThatCannotAllocateRefusesTheCopy) {
  ScopedRoot root;
  Pbio_Object* source = Pbio_AllocateObject(root.object());
  Pbio_AddNewObject(source, 1);
  Pbio_AddInt32(source, 2, 1);
  Pbio_Object* destination = Pbio_AllocateObject(root.object());
  {
    quendalith::testing_support::CountingAllocator counting;
    counting.FailNextAllocations(1000);
    Pbio_ShallowCopy(source, destination);
    EXPECT_STREQ(Pbio_GetError(destination), kErrorOutOfMemory);
    EXPECT_EQ(destination->count, 0u);
  }
  // Scalars need no check and copy into the room the arena already has.
  Pbio_Object* scalars = Pbio_AllocateObject(root.object());
  {
    quendalith::testing_support::CountingAllocator counting;
    counting.FailNextAllocations(1000);
    Pbio_ShallowCopyField(source, scalars, 2);
  }
  EXPECT_EQ(Pbio_GetInt32(scalars, 2), 1);
}

// Regression: a copy into another root shared the source root's nested
// objects and arena bytes, and read freed memory once the source's root was
// destroyed. The copy now owns whatever lived in the source's root.
TEST(PbioCopy, CopyIntoAnotherRootOutlivesTheSourceRoot) {
  std::vector<Source> sources(std::begin(kSources), std::end(kSources));
  sources.push_back({"bytes and a message in the source root's buffers", [](Pbio_Object* o) {
    const std::vector<std::uint8_t> wire = FromHex("08 05 12 04 08 01 10 02 1a 03 61 62 63");
    std::uint8_t* buffer = Pbio_AllocateBuffer(o, static_cast<std::uint32_t>(wire.size()));
    std::copy(wire.begin(), wire.end(), buffer);
    ASSERT_EQ(Pbio_MergeFromBuffer(o, buffer, static_cast<std::uint32_t>(wire.size())), 1);
    std::uint8_t* text = Pbio_AllocateBuffer(o, sizeof kText);
    std::copy(std::begin(kText), std::end(kText), text);
    Pbio_AddBytes(Pbio_AddNewObject(o, 4), 1, text, sizeof kText);
    (void)Pbio_GetObject(o, 2);  // opened: an object of the source root
  }});
  for (const Source& source_case : sources) {
    SCOPED_TRACE(source_case.name);
    Pbio_Root* source_root = Pbio_Create();
    Pbio_Object* source = Pbio_GetRootObject(source_root);
    source_case.build(source);
    const std::vector<std::uint32_t> ids = IdsOf(source);
    std::vector<FieldView> views;
    for (std::uint32_t id : ids) views.push_back(ViewOf(source, id));
    const std::vector<std::uint8_t> written = Serialize(source);

    ScopedRoot destination_root;
    Pbio_Object* whole = Pbio_AllocateObject(destination_root.object());
    Pbio_ShallowCopy(source, whole);
    Pbio_Object* by_field = Pbio_AllocateObject(destination_root.object());
    for (std::uint32_t id : ids) Pbio_ShallowCopyField(source, by_field, id);
    Pbio_Destroy(source_root);

    // Before the views, which read text as packed runs (that sets the
    // error text).
    EXPECT_EQ(Pbio_GetError(whole), nullptr);
    for (Pbio_Object* copy : {whole, by_field}) {
      EXPECT_EQ(Hex(Serialize(copy)), Hex(written));
      ASSERT_EQ(IdsOf(copy), ids);
      for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ViewOf(copy, ids[i]), views[i]);
    }
  }
}

// What the source shares within itself stays shared within the copy: one
// object copied once, so a chain held twice per level costs its length.
TEST(PbioCopy, CopyIntoAnotherRootKeepsSharedObjectsShared) {
  Pbio_Root* source_root = Pbio_Create();
  Pbio_Object* top = Pbio_GetRootObject(source_root);
  Pbio_AddInt32(SharedChain(top, 90), 3, 9);
  ScopedRoot destination_root;
  Pbio_ShallowCopy(top, destination_root.object());
  Pbio_Destroy(source_root);
  Pbio_Object* level = destination_root.object();
  for (int i = 0; i < 90; ++i) {
    ASSERT_EQ(level->count, 2u);
    ASSERT_EQ(level->records[0].value.object, level->records[1].value.object);
    ASSERT_EQ(level->records[0].value.object->root, destination_root.root());
    level = level->records[0].value.object;
  }
  EXPECT_EQ(Pbio_GetInt32(level, 3), 9);
}

// Memory running out in the destination's root while copying what it must
// own: the out-of-memory text, no read of the source after it is gone.
TEST(PbioCopy, CopyIntoAnotherRootWithoutMemoryFailsCleanly) {
  Pbio_Root* source_root = Pbio_Create();
  Pbio_Object* source = Pbio_GetRootObject(source_root);
  Pbio_AddInt32(source, 1, 5);
  Pbio_AddInt32(Pbio_AddNewObject(source, 2), 1, 6);
  std::uint8_t* text = Pbio_AllocateBuffer(source, sizeof kText);
  std::copy(std::begin(kText), std::end(kText), text);
  Pbio_AddBytes(source, 3, text, sizeof kText);
  testing::ExhaustedRoot destination;
  ASSERT_NE(destination.root(), nullptr);
  Pbio_ShallowCopy(source, destination.object());
  Pbio_Destroy(source_root);
  EXPECT_STREQ(Pbio_GetError(destination.object()), kErrorOutOfMemory);
  for (std::uint64_t i = 0; i < destination.object()->count; ++i) {
    const Field& record = destination.object()->records[i];
    EXPECT_NE(record.data_type, kObject);
    EXPECT_NE(record.data_type, kBytes);
  }
}

}  // namespace
}  // namespace pbio
