/* The value types as a C program sees them: create, fill, copy, destroy,
 * cleared fields, apply and merge, through quendalith/c_schema.h alone. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quendalith/c_schema.h"

/* Shared by all tests and read once, at the end of main. A failed check only adds to it, so the
   remaining checks and the Destroy calls still run and one run can report several failures. */
static int failures = 0;

/* The do/while wrapper makes the macro a single statement that takes a semicolon and fits an
   unbraced if. The condition is evaluated exactly once and in every build, unlike assert under
   NDEBUG, so it may do real work: the CHECK in Serialize is what fills the buffer. */
#define CHECK(condition)                                              \
  do {                                                                \
    if (!(condition)) {                                               \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, \
              #condition);                                            \
      ++failures;                                                     \
    }                                                                 \
  } while (0)

/* Serialises the object into `out` (room for `room` bytes); its length. */
static uint32_t Serialize(Schema_Object* object, uint8_t* out, uint32_t room) {
  uint32_t length = Schema_GetWriteBufferLength(object);
  /* Tested before anything is written, so an object too big for the buffer can't overrun it. The
     returned value is no real length here: it differs from any expected length the tests pass, so
     SerializesTo simply answers no. */
  if (length > room) return 0xffffffffu;
  CHECK(Schema_SerializeToBuffer(object, out, length) == 1);
  return length;
}

static int SerializesTo(Schema_Object* object, const uint8_t* want, uint32_t want_length) {
  uint8_t bytes[256];
  uint32_t length = Serialize(object, bytes, sizeof bytes);
  /* The lengths are compared first, so memcmp runs only when `bytes` holds exactly `want_length`
     serialised bytes and never looks at the uninitialised rest of the buffer. */
  return length == want_length && memcmp(bytes, want, want_length) == 0;
}

static void TestDestroyNull(void) {
  /* There is no result to check: the test passes if each Destroy function takes a null pointer and
     returns. */
  Schema_DestroyGenericData(NULL);
  Schema_DestroyComponentData(NULL);
  Schema_DestroyCommandRequest(NULL);
  Schema_DestroyCommandResponse(NULL);
  Schema_DestroyComponentUpdate(NULL);
}

static void TestCopiesOutliveTheirSource(void) {
  char text[] = "hello";
  Schema_ComponentData* data = Schema_CreateComponentData();
  Schema_Object* fields = Schema_GetComponentDataFields(data);
  Schema_Object* nested;
  Schema_ComponentData* copy;
  Schema_Object* copied;
  CHECK(data != NULL);
  /* Length 5 leaves out the terminating zero of `text`, which is why the reads below compare a
     length and five bytes instead of a C string. */
  Schema_AddBytes(fields, 1, (const uint8_t*)text, 5);
  nested = Schema_AddObject(fields, 2);
  Schema_AddInt32(nested, 1, 42);
  copy = Schema_CopyComponentData(data);
  CHECK(copy != NULL);
  /* The source goes before the copy is read, and then the caller's buffer is overwritten. A copy
     that still pointed into `text` would read back "xxxxx" instead of "hello", and one that shared
     the nested object with `data` would be reading destroyed memory. */
  Schema_DestroyComponentData(data);
  memset(text, 'x', 5);
  copied = Schema_GetComponentDataFields(copy);
  CHECK(Schema_GetBytesLength(copied, 1) == 5);
  CHECK(memcmp(Schema_GetBytes(copied, 1), "hello", 5) == 0);
  CHECK(Schema_GetInt32(Schema_GetObject(copied, 2), 1) == 42);
  CHECK(Schema_GetError(copied) == NULL);
  Schema_DestroyComponentData(copy);

  {
    Schema_GenericData* generic = Schema_CreateGenericData();
    Schema_CommandRequest* request = Schema_CreateCommandRequest();
    Schema_CommandResponse* response = Schema_CreateCommandResponse();
    Schema_GenericData* generic_copy;
    Schema_CommandRequest* request_copy;
    Schema_CommandResponse* response_copy;
    /* The three kinds get different values, 9, 10 and 11, under the same field id, so a copy
       function that mixed up its source would show. */
    Schema_AddUint64(Schema_GetGenericDataObject(generic), 3, 9);
    Schema_AddUint64(Schema_GetCommandRequestObject(request), 3, 10);
    Schema_AddUint64(Schema_GetCommandResponseObject(response), 3, 11);
    generic_copy = Schema_CopyGenericData(generic);
    request_copy = Schema_CopyCommandRequest(request);
    response_copy = Schema_CopyCommandResponse(response);
    Schema_DestroyGenericData(generic);
    Schema_DestroyCommandRequest(request);
    Schema_DestroyCommandResponse(response);
    CHECK(Schema_GetUint64(Schema_GetGenericDataObject(generic_copy), 3) == 9);
    CHECK(Schema_GetUint64(Schema_GetCommandRequestObject(request_copy), 3) == 10);
    CHECK(Schema_GetUint64(Schema_GetCommandResponseObject(response_copy), 3) == 11);
    Schema_DestroyGenericData(generic_copy);
    Schema_DestroyCommandRequest(request_copy);
    Schema_DestroyCommandResponse(response_copy);
  }
}

static void TestClearedFields(void) {
  Schema_ComponentUpdate* update = Schema_CreateComponentUpdate();
  Schema_ComponentUpdate* copy;
  /* The list function is given no capacity, so the array must have room for as many entries as the
     count function reports, three here. */
  uint32_t list[3];
  CHECK(update != NULL);
  CHECK(Schema_GetComponentUpdateClearedFieldCount(update) == 0);
  CHECK(Schema_GetComponentUpdateFields(update) != Schema_GetComponentUpdateEvents(update));
  /* The ids are out of order and 7 comes twice on purpose. The expected count of 3 and list 7, 3,
     7 show that entries stay in the order they were added, neither sorted nor merged. */
  Schema_AddComponentUpdateClearedField(update, 7);
  Schema_AddComponentUpdateClearedField(update, 3);
  Schema_AddComponentUpdateClearedField(update, 7);
  CHECK(Schema_GetComponentUpdateClearedFieldCount(update) == 3);
  Schema_GetComponentUpdateClearedFieldList(update, list);
  CHECK(list[0] == 7 && list[1] == 3 && list[2] == 7);
  /* The index counts from zero: 1 is the second id added, 3. */
  CHECK(Schema_IndexComponentUpdateClearedField(update, 1) == 3);
  CHECK(Schema_IsComponentUpdateFieldCleared(update, 3) == 1);
  CHECK(Schema_IsComponentUpdateFieldCleared(update, 4) == 0);

  copy = Schema_CopyComponentUpdate(update);
  /* Clearing the original after the copy was made shows that the two lists are separate: the
     original drops to 0 entries while the copy keeps its 3. */
  Schema_ClearComponentUpdateClearedFields(update);
  CHECK(Schema_GetComponentUpdateClearedFieldCount(update) == 0);
  CHECK(Schema_IsComponentUpdateFieldCleared(update, 7) == 0);
  CHECK(Schema_GetComponentUpdateClearedFieldCount(copy) == 3);
  CHECK(Schema_IsComponentUpdateFieldCleared(copy, 7) == 1);
  Schema_DestroyComponentUpdate(update);
  Schema_DestroyComponentUpdate(copy);
}

static void TestApplyAndMerge(void) {
  static const int32_t kThree[] = {1, 2, 3};
  static const uint8_t kApplied[] = {0x08, 0x01, 0x10, 0x04};
  static const uint8_t kMerged[] = {0x08, 0x05, 0x20, 0x01};
  Schema_ComponentData* data = Schema_CreateComponentData();
  Schema_ComponentUpdate* update = Schema_CreateComponentUpdate();
  Schema_ComponentUpdate* a = Schema_CreateComponentUpdate();
  Schema_ComponentUpdate* b = Schema_CreateComponentUpdate();
  uint32_t cleared[2];

  Schema_AddInt32(Schema_GetComponentDataFields(data), 1, 1);
  Schema_AddInt32List(Schema_GetComponentDataFields(data), 2, kThree, 3);
  Schema_AddInt32(Schema_GetComponentDataFields(data), 3, 3);
  Schema_AddInt32(Schema_GetComponentUpdateFields(update), 2, 4);
  Schema_AddComponentUpdateClearedField(update, 3);
  /* The update's single 4 replaces the whole list 1, 2, 3 in field 2 instead of being appended to
     it. Field 3 is removed because the update clears it, and field 1, which the update doesn't
     mention, keeps its 1. */
  CHECK(Schema_ApplyComponentUpdateToData(update, data) == 1);
  CHECK(SerializesTo(Schema_GetComponentDataFields(data), kApplied, sizeof kApplied));

  Schema_AddInt32(Schema_GetComponentUpdateFields(a), 1, 5);
  Schema_AddComponentUpdateClearedField(a, 2);
  Schema_AddInt32(Schema_GetComponentUpdateFields(b), 1, 3);
  Schema_AddInt32(Schema_GetComponentUpdateFields(b), 2, 8);
  Schema_AddInt32(Schema_GetComponentUpdateFields(b), 4, 1);
  Schema_AddComponentUpdateClearedField(b, 6);
  /* The first argument is merged into the second. Field 1 becomes 5, since the value in `a` wins
     over the 3 in `b`; the 8 in field 2 disappears because `a` clears that field; field 4 exists
     only in `b` and stays 1. The ids cleared by `a` follow those already in `b`, giving 6, 2. */
  CHECK(Schema_MergeComponentUpdateIntoUpdate(a, b) == 1);
  CHECK(SerializesTo(Schema_GetComponentUpdateFields(b), kMerged, sizeof kMerged));
  CHECK(Schema_GetComponentUpdateClearedFieldCount(b) == 2);
  Schema_GetComponentUpdateClearedFieldList(b, cleared);
  CHECK(cleared[0] == 6 && cleared[1] == 2);
  /* The merge empties the fields of its source but leaves the source's cleared list as it was. The
     caller still owns `a` and destroys it below. */
  CHECK(Schema_GetWriteBufferLength(Schema_GetComponentUpdateFields(a)) == 0);
  CHECK(Schema_IsComponentUpdateFieldCleared(a, 2) == 1);

  Schema_DestroyComponentUpdate(a);
  Schema_DestroyComponentUpdate(b);
  Schema_DestroyComponentUpdate(update);
  Schema_DestroyComponentData(data);
}

static void RecordMessage(void* user_data, const char* message) {
  /* strncpy pads with zeros, so it writes 127 bytes whatever the message length. `user_data` must
     therefore point to a larger buffer whose last byte is already zero; that byte ends the string
     when a message is cut off. */
  strncpy((char*)user_data, message, 127);
}

static void TestConvertWithoutBundle(void) {
  char heard[128] = {0};
  Schema_ComponentData* data = Schema_CreateComponentData();
  Schema_AddInt32(Schema_GetComponentDataFields(data), 1, 7);
  /* With no bundle the conversion returns null and explains itself through the callback, which is
     handed `heard` as its user data. */
  CHECK(Schema_ConvertComponentDataIntoUpdate(NULL, 54, data, heard, &RecordMessage) == NULL);
  CHECK(strcmp(heard, "Schema bundle is invalid.") == 0);
  /* The same failure with no callback at all must still come back as a plain null. */
  CHECK(Schema_ConvertComponentDataIntoUpdate(NULL, 54, data, NULL, NULL) == NULL);
  /* A failed conversion leaves `data` intact and in the caller's hands, so it is still destroyed
     here. */
  CHECK(Schema_GetInt32(Schema_GetComponentDataFields(data), 1) == 7);
  Schema_DestroyComponentData(data);
}

int main(void) {
  TestDestroyNull();
  TestCopiesOutliveTheirSource();
  TestClearedFields();
  TestApplyAndMerge();
  TestConvertWithoutBundle();
  if (failures != 0) {
    fprintf(stderr, "%d checks failed\n", failures);
    return EXIT_FAILURE;
  }
  puts("schema values: all checks passed");
  return EXIT_SUCCESS;
}
