/* The schema object API from C, through the public header and the shared
 * library only: every typed family is written, serialised, parsed into a
 * second value and read back, and the documented edge cases hold. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quendalith/c_schema.h"

/* Exercises the schema object C calls through CHECK, which counts outcomes in the two counters
   here and lets a test go on after a failure. The family tests are stamped out by one macro that
   writes single and list values, sends them through RoundTrip and reads original and parsed copy
   alike. The hand-written tests cover aliased types, bytes and nested objects, errors, and
   lifetimes across copies. Each test creates and destroys its own data, so their order in main is
   free, and main turns the failure count into the exit code. */
static int failures = 0;
static int checks = 0;

/* The do-while makes the macro a single statement, so it can stand in an unbraced if or loop. The
   condition is evaluated once, and inside a loop each pass counts as a separate check. */
#define CHECK(cond)                                               \
  do {                                                            \
    ++checks;                                                     \
    if (!(cond)) {                                                \
      ++failures;                                                 \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
    }                                                             \
  } while (0)

/* Serialises `from` and parses the bytes into `to`; the buffer is copied
 * into `to`'s arena so that it lives as long as `to` does. */
static int RoundTrip(const Schema_Object* from, Schema_Object* to) {
  /* The object must not change between this measurement and the write, because a write with a
     length that no longer fits is refused. 0 is returned on failure, matching the results of the
     library calls. */
  uint32_t length = Schema_GetWriteBufferLength(from);
  uint8_t* buffer = Schema_AllocateBuffer(to, length);
  if (length >= 0x80000000u || buffer == NULL) return 0;
  if (!Schema_SerializeToBuffer(from, buffer, length)) return 0;
  return Schema_MergeFromBuffer(to, buffer, length);
}

/* One function per typed family: a single value in field 1, the list in
 * field 2 added as a single value and an array, everything read through
 * every read call, before and after a round trip. */
#define FAMILY_TEST(T, V, A, B, C)                                                  \
  static void Test##T(void) {                                                      \
    static const V list[2] = {B, C};                                               \
    V out[3] = {0, 0, 0};                                                          \
    Schema_GenericData* data = Schema_CreateGenericData();                         \
    Schema_GenericData* copy = Schema_CreateGenericData();                         \
    Schema_Object* objects[2];                                                     \
    int i;                                                                         \
    objects[0] = Schema_GetGenericDataObject(data);                                \
    objects[1] = Schema_GetGenericDataObject(copy);                                \
    Schema_Add##T(objects[0], 1, A);                                               \
    Schema_Add##T(objects[0], 2, A);                                               \
    Schema_Add##T##List(objects[0], 2, list, 2);                                   \
    CHECK(RoundTrip(objects[0], objects[1]));                                      \
    for (i = 0; i < 2; ++i) {                                                      \
      Schema_Object* o = objects[i];                                               \
      CHECK(Schema_Get##T##Count(o, 1) == 1);                                      \
      CHECK(Schema_Get##T(o, 1) == (A));                                           \
      CHECK(Schema_Get##T##Count(o, 2) == 3);                                      \
      CHECK(Schema_Index##T(o, 2, 0) == (A));                                      \
      CHECK(Schema_Index##T(o, 2, 2) == (C));                                      \
      CHECK(Schema_Index##T(o, 2, 3) == 0);                                        \
      CHECK(Schema_Get##T(o, 2) == (C));                                           \
      Schema_Get##T##List(o, 2, out);                                              \
      CHECK(out[0] == (A) && out[1] == (B) && out[2] == (C));                      \
      CHECK(Schema_Get##T##Count(o, 3) == 0 && Schema_Get##T(o, 3) == 0);          \
    }                                                                              \
    Schema_DestroyGenericData(data);                                               \
    Schema_DestroyGenericData(copy);                                               \
  }

/* For this line field 2 holds 1.5, -2.0 and 3.25: index 0 gives 1.5, index 2 gives 3.25, index 3
   lies past the end and gives 0, and the single read gives the last value, 3.25. Floating-point
   values must come back unchanged, so == is enough. The integer lines lean on limits such as
   INT32_MIN, where a sign or width mistake would show. */
FAMILY_TEST(Float, float, 1.5f, -2.0f, 3.25f)
FAMILY_TEST(Double, double, -0.5, 1e300, 2.0)
FAMILY_TEST(Bool, uint8_t, 1, 0, 1)
FAMILY_TEST(Int32, int32_t, -1, INT32_MIN, 300)
FAMILY_TEST(Int64, int64_t, -1, INT64_MIN, 1ll << 40)
FAMILY_TEST(Uint32, uint32_t, 0xffffffffu, 1, 128)
FAMILY_TEST(Uint64, uint64_t, UINT64_MAX, 2, 1ull << 63)
FAMILY_TEST(Sint32, int32_t, -1, INT32_MIN, INT32_MAX)
FAMILY_TEST(Sint64, int64_t, -2, INT64_MIN, INT64_MAX)
FAMILY_TEST(Fixed32, uint32_t, 0xdeadbeefu, 0, 5)
FAMILY_TEST(Fixed64, uint64_t, 0x0123456789abcdefull, 0, 7)
FAMILY_TEST(Sfixed32, int32_t, -7, INT32_MIN, 9)
FAMILY_TEST(Sfixed64, int64_t, -9, INT64_MIN, 11)
FAMILY_TEST(EntityId, int64_t, 42, 1, 1ll << 50)
FAMILY_TEST(Enum, uint32_t, 3, 0, 7)

/* Writes the object into `out` (room for 64 bytes); its length, or 0. */
static uint32_t Write(const Schema_Object* object, uint8_t* out) {
  uint32_t length = Schema_GetWriteBufferLength(object);
  /* An empty object also has length 0, so a caller that expects bytes has to check for a non-zero
     result. The test against 64 comes before the write and keeps it within out. */
  if (length > 64 || !Schema_SerializeToBuffer(object, out, length)) return 0;
  return length;
}

/* EntityId is Int64 and Enum is Uint32 under another name: one object is
 * built through the aliases and one through the plain names; both write the
 * same bytes, and each reads back through either name. The values tell the
 * aliased type from its neighbours (sint, fixed, 32-bit). */
static void TestAliases(void) {
  /* As a plain varint -3 takes ten bytes, while zigzag coding would turn it into 5 and one byte,
     so a mix-up with the sint types changes the length. */
  static const int64_t ids[2] = {-3, INT64_MAX};
  static const uint32_t enums[2] = {0xfffffffeu, 1};
  /* Expected order on reading: the single add first, then the two list elements. */
  const int64_t id_values[3] = {INT64_MIN, -3, INT64_MAX};
  const uint32_t enum_values[3] = {0x80000000u, 0xfffffffeu, 1};
  Schema_GenericData* data[2];
  Schema_Object* objects[2];
  /* The values alone take 10 + 10 + 9 bytes for field 1 and 5 + 5 + 1 for field 2, 40 in all,
     which leaves 24 of the 64 for tags and lengths. */
  uint8_t bytes[2][64];
  uint32_t lengths[2];
  int64_t id_list[2][3];
  uint32_t enum_list[2][3];
  int i, k;

  for (i = 0; i < 2; ++i) {
    data[i] = Schema_CreateGenericData();
    objects[i] = Schema_GetGenericDataObject(data[i]);
  }
  Schema_AddEntityId(objects[0], 1, INT64_MIN);
  Schema_AddEntityIdList(objects[0], 1, ids, 2);
  Schema_AddEnum(objects[0], 2, 0x80000000u);
  Schema_AddEnumList(objects[0], 2, enums, 2);
  Schema_AddInt64(objects[1], 1, INT64_MIN);
  Schema_AddInt64List(objects[1], 1, ids, 2);
  Schema_AddUint32(objects[1], 2, 0x80000000u);
  Schema_AddUint32List(objects[1], 2, enums, 2);
  for (i = 0; i < 2; ++i) lengths[i] = Write(objects[i], bytes[i]);
  /* The non-zero test matters: if both writes failed, both lengths would be 0 and comparing no
     bytes would succeed. */
  CHECK(lengths[0] != 0 && lengths[0] == lengths[1] && memcmp(bytes[0], bytes[1], lengths[0]) == 0);
  for (i = 0; i < 2; ++i) {
    Schema_Object* o = objects[i];
    CHECK(Schema_GetEntityIdCount(o, 1) == 3 && Schema_GetInt64Count(o, 1) == 3);
    CHECK(Schema_GetEnumCount(o, 2) == 3 && Schema_GetUint32Count(o, 2) == 3);
    CHECK(Schema_GetEntityId(o, 1) == INT64_MAX && Schema_GetInt64(o, 1) == INT64_MAX);
    CHECK(Schema_GetEnum(o, 2) == 1 && Schema_GetUint32(o, 2) == 1);
    Schema_GetEntityIdList(o, 1, id_list[0]);
    Schema_GetInt64List(o, 1, id_list[1]);
    Schema_GetEnumList(o, 2, enum_list[0]);
    Schema_GetUint32List(o, 2, enum_list[1]);
    for (k = 0; k < 3; ++k) {
      CHECK(Schema_IndexEntityId(o, 1, k) == id_values[k] && Schema_IndexInt64(o, 1, k) == id_values[k]);
      CHECK(Schema_IndexEnum(o, 2, k) == enum_values[k] && Schema_IndexUint32(o, 2, k) == enum_values[k]);
      CHECK(id_list[0][k] == id_values[k] && id_list[1][k] == id_values[k]);
      CHECK(enum_list[0][k] == enum_values[k] && enum_list[1][k] == enum_values[k]);
    }
  }
  for (i = 0; i < 2; ++i) Schema_DestroyGenericData(data[i]);
}

static void TestBytesAndObjects(void) {
  static const uint8_t abc[3] = {'a', 'b', 'c'};
  Schema_GenericData* data = Schema_CreateGenericData();
  Schema_GenericData* copy = Schema_CreateGenericData();
  Schema_Object* o = Schema_GetGenericDataObject(data);
  Schema_Object* back = Schema_GetGenericDataObject(copy);
  Schema_Object* nested;
  Schema_Object* detached;
  uint32_t ids[8];

  /* Two occurrences of field 5, abc and then a: the single read must give the later one, of length
     1, while index 0 still gives the first, of length 3. */
  Schema_AddBytes(o, 5, abc, 3);
  Schema_AddBytes(o, 5, abc, 1);
  nested = Schema_AddObject(o, 6);
  Schema_AddInt32(nested, 1, 150);
  Schema_AddBytes(Schema_AddObject(nested, 2), 1, abc, 2);
  /* An empty object is still an occurrence, and must come back from the bytes as the second of
     two. */
  Schema_AddObject(o, 6);
  /* The detached object is never added to o; if it were written as part of o, its field 1 would
     show up as a third id in the parsed copy. */
  detached = Schema_AllocateObject(o);
  Schema_AddInt32(detached, 1, 1);
  CHECK(Schema_GetObjectCount(o, 6) == 2);
  CHECK(RoundTrip(o, back));
  CHECK(Schema_GetBytesCount(back, 5) == 2);
  CHECK(Schema_GetBytesLength(back, 5) == 1);
  CHECK(Schema_IndexBytesLength(back, 5, 0) == 3 && memcmp(Schema_IndexBytes(back, 5, 0), "abc", 3) == 0);
  CHECK(Schema_IndexBytes(back, 5, 2) == NULL && Schema_IndexBytesLength(back, 5, 2) == 0);
  CHECK(Schema_GetBytes(back, 7) == NULL && Schema_GetBytesLength(back, 7) == 0);
  CHECK(Schema_GetObjectCount(back, 6) == 2);
  CHECK(Schema_GetInt32(Schema_IndexObject(back, 6, 0), 1) == 150);
  CHECK(Schema_GetBytesLength(Schema_GetObject(Schema_IndexObject(back, 6, 0), 2), 1) == 2);
  CHECK(Schema_GetUniqueFieldIdCount(Schema_IndexObject(back, 6, 1)) == 0);
  /* Past the end, an object index gives a non-NULL object, unlike the bytes index above, which
     gives NULL. */
  CHECK(Schema_IndexObject(back, 6, 2) != NULL);
  CHECK(Schema_GetUniqueFieldIdCount(back) == 2);
  Schema_GetUniqueFieldIds(back, ids);
  CHECK(ids[0] == 5 && ids[1] == 6);
  /* Several occurrences read as one object merge. */
  CHECK(Schema_GetInt32(Schema_GetObject(back, 6), 1) == 150);
  /* The merging read changes the stored field: the count falls from 2 to 1. Checks that index the
     separate occurrences therefore have to come before it. */
  CHECK(Schema_GetObjectCount(back, 6) == 1);

  Schema_ClearField(back, 5);
  CHECK(Schema_GetBytesCount(back, 5) == 0);
  Schema_Clear(back);
  CHECK(Schema_GetUniqueFieldIdCount(back) == 0);
  /* o was never read as a merged object, so the copy has both occurrences again. */
  Schema_ShallowCopy(o, back);
  CHECK(Schema_GetObjectCount(back, 6) == 2);
  Schema_Clear(back);
  Schema_ShallowCopyField(o, back, 5);
  CHECK(Schema_GetUniqueFieldIdCount(back) == 1);
  Schema_DestroyGenericData(data);
  Schema_DestroyGenericData(copy);
}

static void TestEdgeCases(void) {
  static const uint8_t bad[1] = {0x08};
  Schema_GenericData* data = Schema_CreateGenericData();
  Schema_Object* o = Schema_GetGenericDataObject(data);
  uint8_t byte = 0xee;
  uint8_t small[2];

  CHECK(Schema_GetError(o) == NULL);
  CHECK(Schema_GetWriteBufferLength(o) == 0);
  /* Writing an empty object with length 0 succeeds and leaves the buffer alone. */
  CHECK(Schema_SerializeToBuffer(o, &byte, 0) == 1 && byte == 0xee);
  /* 2 goes in and 1 comes out: the bool is reduced to its canonical true value. */
  Schema_AddBool(o, 1, 2);
  CHECK(Schema_GetBool(o, 1) == 1);
  Schema_AddEntityId(o, 2, -5);
  CHECK(Schema_GetInt64(o, 2) == -5 && Schema_GetEntityIdCount(o, 2) == Schema_GetInt64Count(o, 2));
  Schema_AddUint32(o, 3, 9);
  CHECK(Schema_GetEnum(o, 3) == 9);
  {
    uint8_t before[64];
    uint8_t after[64];
    /* Field 1 takes 2 bytes, field 2 a tag and the ten-byte varint of -5, field 3 takes 2: 15
       bytes in all. */
    uint32_t length = Write(o, before);
    Schema_Object* detached = Schema_AllocateObject(o);
    Schema_Object* added;
    Schema_AddInt32(detached, 1, 7);
    CHECK(Write(o, after) == length && memcmp(before, after, length) == 0);
    added = Schema_AddObject(o, 4);
    CHECK(Schema_GetObjectCount(o, 4) == 1 && Schema_GetUniqueFieldIdCount(added) == 0);
    Schema_AddObject(o, 4);
    CHECK(Schema_GetObjectCount(o, 4) == 2 && Schema_IndexObject(o, 4, 0) == added);
    Schema_ClearField(o, 4);
  }
  /* A wrong length is refused before anything is written. */
  small[0] = small[1] = 0xee;
  CHECK(Schema_SerializeToBuffer(o, small, 2) == 0);
  CHECK(Schema_GetError(o) != NULL);
  CHECK(small[0] == 0xee && small[1] == 0xee);
  /* 0x08 announces a varint for field 1, and the buffer ends before the value. The error must now
     be this exact text, though the refused write had already set one. */
  CHECK(Schema_MergeFromBuffer(o, bad, 1) == 0);
  CHECK(strcmp(Schema_GetError(o), "encountered corrupted data while reading object") == 0);
  Schema_DestroyGenericData(data);
  Schema_DestroyGenericData(NULL);
}

/* Faults that used to pass unnoticed: a malformed tail behind many fields,
 * a write with a length measured before a change, and a copy into another
 * value read after the source's value was destroyed. */
static void TestRegressions(void) {
  Schema_GenericData* data = Schema_CreateGenericData();
  Schema_Object* o = Schema_GetGenericDataObject(data);
  static uint8_t long_message[2 * 300 + 1];
  uint8_t buffer[5] = {0xee, 0xee, 0xee, 0xee, 0xee};
  int i;

  for (i = 0; i < 300; ++i) {
    /* 0x08 and 0x10 are the varint tags of fields 1 and 2, each followed by the value 1, which
       gives 150 entries per field. Byte 600 is one more tag with no value. */
    long_message[2 * i] = i % 2 == 0 ? 0x08 : 0x10;
    long_message[2 * i + 1] = 0x01;
  }
  long_message[600] = 0x08;
  CHECK(Schema_MergeFromBuffer(o, long_message, sizeof long_message) == 0);
  CHECK(Schema_GetError(o) != NULL &&
        strcmp(Schema_GetError(o), "encountered corrupted data while reading object") == 0);
  /* A failed merge is not rolled back: the 300 entries read before the broken tail stay in the
     object until it is cleared. */
  CHECK(Schema_GetInt32Count(o, 1) == 150 && Schema_GetInt32Count(o, 2) == 150);

  Schema_Clear(o);
  Schema_AddInt32(o, 1, 300);
  Schema_AddInt32(o, 2, 7);
  /* 300 needs a tag and two varint bytes, 7 a tag and one: 3 + 2 = 5. Once field 1 is cleared the
     object needs 2, so the old length no longer matches. */
  CHECK(Schema_GetWriteBufferLength(o) == 5);
  Schema_ClearField(o, 1);
  CHECK(Schema_SerializeToBuffer(o, buffer, 5) == 0);
  CHECK(buffer[0] == 0xee && buffer[3] == 0xee && buffer[4] == 0xee);
  Schema_DestroyGenericData(data);

  {
    Schema_GenericData* source_data = Schema_CreateGenericData();
    Schema_GenericData* target_data = Schema_CreateGenericData();
    Schema_Object* source = Schema_GetGenericDataObject(source_data);
    Schema_Object* target = Schema_GetGenericDataObject(target_data);
    /* The text lives in memory allocated from source, and the copy is read only after source_data
       is gone. The bytes and the nested object must therefore remain reachable through target
       alone. */
    uint8_t* text = Schema_AllocateBuffer(source, 3);
    memcpy(text, "abc", 3);
    Schema_AddBytes(source, 1, text, 3);
    Schema_AddInt32(Schema_AddObject(source, 2), 1, 9);
    Schema_ShallowCopy(source, target);
    Schema_DestroyGenericData(source_data);
    CHECK(Schema_GetBytesLength(target, 1) == 3 && memcmp(Schema_GetBytes(target, 1), "abc", 3) == 0);
    CHECK(Schema_GetInt32(Schema_GetObject(target, 2), 1) == 9);
    Schema_DestroyGenericData(target_data);
  }
}

int main(void) {
  TestFloat();
  TestDouble();
  TestBool();
  TestInt32();
  TestInt64();
  TestUint32();
  TestUint64();
  TestSint32();
  TestSint64();
  TestFixed32();
  TestFixed64();
  TestSfixed32();
  TestSfixed64();
  TestEntityId();
  TestEnum();
  TestAliases();
  TestBytesAndObjects();
  TestEdgeCases();
  TestRegressions();
  printf("%d passed, %d failed\n", checks - failures, failures);
  return failures == 0 ? 0 : 1;
}
