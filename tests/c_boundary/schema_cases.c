/* The C boundary cases of c_schema.h: the typed field families, objects,
 * the value types and their copies, component updates and bundles. */
#define _POSIX_C_SOURCE 200112L

#include <stdlib.h>
#include <string.h>

#include "c_boundary.h"

/* c_schema.h: the typed families, six functions each. */
#define TYPED_CASE(T, V)                                                      \
  static Outcome Typed##T(void) {                                             \
    Schema_GenericData* data = Schema_CreateGenericData();                    \
    Schema_Object* object = Schema_GetGenericDataObject(data);                \
    V values[64];                                                             \
    V out[64];                                                                \
    uint32_t count;                                                           \
    V first;                                                                  \
    V indexed;                                                                \
    const char* error;                                                        \
    int i;                                                                    \
    for (i = 0; i < 64; ++i) values[i] = (V)(i % 2);                          \
    Arm();                                                                    \
    for (i = 0; i < 64; ++i) Schema_Add##T(object, 1, values[i]);             \
    Schema_Add##T##List(object, 2, values, 64);                               \
    count = Schema_Get##T##Count(object, 1);                                  \
    first = Schema_Get##T(object, 1);                                         \
    indexed = Schema_Index##T(object, 1, 1);                                  \
    if (Schema_Get##T##Count(object, 2) == 64) Schema_Get##T##List(object, 2, out); \
    error = Schema_GetError(object);                                          \
    Disarm();                                                                 \
    Schema_DestroyGenericData(data);                                          \
    if (error != NULL) {                                                      \
      CHECK(Same(error, "failed to allocate memory for object"));            \
      return kFailed;                                                         \
    }                                                                         \
    CHECK(count == 64 && first == values[63] && indexed == values[1]);        \
    return kSucceeded;                                                        \
  }
/* T is pasted into the function names and V is the C type of the values. Each case adds 64 single
   values to field 1 and a list of 64 to field 2. The values alternate 0 and 1, which fits every V,
   Bool included. Reading field 1 without an index must give the last value, values[63] = 1, and
   index 1 must give values[1] = 1. The list is copied out only if all 64 arrived. The error is
   compared after the data is destroyed, so its text must not live in the object. */
TYPED_CASE(Float, float)
TYPED_CASE(Double, double)
TYPED_CASE(Bool, uint8_t)
TYPED_CASE(Int32, int32_t)
TYPED_CASE(Int64, int64_t)
TYPED_CASE(Uint32, uint32_t)
TYPED_CASE(Uint64, uint64_t)
TYPED_CASE(Sint32, int32_t)
TYPED_CASE(Sint64, int64_t)
TYPED_CASE(Fixed32, uint32_t)
TYPED_CASE(Fixed64, uint64_t)
TYPED_CASE(Sfixed32, int32_t)
TYPED_CASE(Sfixed64, int64_t)
TYPED_CASE(EntityId, int64_t)
TYPED_CASE(Enum, uint32_t)

/* c_schema.h: objects, bytes, buffers and copies within one root. */
static Outcome Objects(void) {
  /* Two separate roots: everything is built in the first, while the second receives the merge and
     the shallow copies. Both are made before arming, so the case starts with two usable objects. */
  Schema_GenericData* data = Schema_CreateGenericData();
  Schema_GenericData* other = Schema_CreateGenericData();
  Schema_Object* object = Schema_GetGenericDataObject(data);
  Schema_Object* target = Schema_GetGenericDataObject(other);
  static const uint8_t bytes[] = "some bytes";
  /* The byte fields alone carry 40 * 11 = 440 bytes, well within this buffer; the length is still
     compared with its size before anything is written. */
  uint8_t wire[4096];
  /* Only fields 3 and 4 are added to the object, so eight places are plenty; the count is tested
     before the list is filled. */
  uint32_t ids[8];
  uint32_t length;
  const char* error;
  const char* target_error;
  int i;
  Arm();
  for (i = 0; i < 40; ++i) {
    /* The child is used unchecked, so after a refused allocation the next call has to cope with
       whatever this one returned. */
    Schema_Object* child = Schema_AddObject(object, 3);
    Schema_AddInt32(child, 1, i);
    /* sizeof counts the terminating zero, so each entry is 11 bytes long. */
    Schema_AddBytes(object, 4, bytes, sizeof bytes);
  }
  (void)Schema_GetObjectCount(object, 3);
  (void)Schema_GetObject(object, 3);
  (void)Schema_IndexObject(object, 3, 2);
  (void)Schema_GetBytesCount(object, 4);
  (void)Schema_GetBytesLength(object, 4);
  (void)Schema_GetBytes(object, 4);
  (void)Schema_IndexBytesLength(object, 4, 1);
  (void)Schema_IndexBytes(object, 4, 1);
  (void)Schema_AllocateObject(object);
  (void)Schema_AllocateBuffer(object, 100);
  /* The call takes no capacity, so a count above the array's size has to be kept away from it. */
  if (Schema_GetUniqueFieldIdCount(object) <= 8) Schema_GetUniqueFieldIds(object, ids);
  length = Schema_GetWriteBufferLength(object);
  /* The merge reads the buffer only after a serialize that reports success; otherwise its contents
     would be uninitialised. */
  if (length <= sizeof wire && Schema_SerializeToBuffer(object, wire, length)) {
    (void)Schema_MergeFromBuffer(target, wire, length);
  }
  /* The target may already hold the merged fields when the copies arrive, and field 4 is copied a
     second time on its own. It is then cleared, first field 3 and then the rest, before the
     source's root is destroyed. */
  Schema_ShallowCopy(object, target);
  Schema_ShallowCopyField(object, target, 4);
  Schema_ClearField(target, 3);
  Schema_Clear(target);
  /* Errors are read once, at the end, because a refused allocation is recorded on the object and
     not returned by each call. They must be fetched while both roots still exist. */
  error = Schema_GetError(object);
  target_error = Schema_GetError(target);
  Disarm();
  Schema_DestroyGenericData(data);
  Schema_DestroyGenericData(other);
  /* One object may have failed and the other not: a refusal during the merge can leave the source
     without an error. So each text is checked only if it is there, and either one makes the case a
     failure. */
  if (error != NULL || target_error != NULL) {
    CHECK(error == NULL || Same(error, "failed to allocate memory for object"));
    CHECK(target_error == NULL || Same(target_error, "failed to allocate memory for object"));
    return kFailed;
  }
  return kSucceeded;
}

/* c_schema.h: create, copy and destroy every value type. */
static Outcome Values(void) {
  Schema_GenericData* g;
  Schema_ComponentData* d;
  Schema_CommandRequest* q;
  Schema_CommandResponse* r;
  Schema_ComponentUpdate* u;
  Outcome outcome;
  /* Armed before the creates, unlike the other cases here, since creating the values is part of
     what is tested. */
  Arm();
  g = Schema_CreateGenericData();
  d = Schema_CreateComponentData();
  q = Schema_CreateCommandRequest();
  r = Schema_CreateCommandResponse();
  u = Schema_CreateComponentUpdate();
  /* The fields can be touched only if all five exist. With the third create refused, say, the
     other four are real and still have to be destroyed at the end. */
  outcome = g && d && q && r && u ? kSucceeded : kFailed;
  if (outcome == kSucceeded) {
    Schema_GenericData* g2;
    Schema_ComponentData* d2;
    Schema_CommandRequest* q2;
    Schema_CommandResponse* r2;
    Schema_ComponentUpdate* u2;
    /* Each value gets a field so that its copy has something to allocate for; the update gets one
       in its fields and one in its events. */
    Schema_AddInt32(Schema_GetGenericDataObject(g), 1, 1);
    Schema_AddInt32(Schema_GetComponentDataFields(d), 1, 1);
    Schema_AddInt32(Schema_GetCommandRequestObject(q), 1, 1);
    Schema_AddInt32(Schema_GetCommandResponseObject(r), 1, 1);
    Schema_AddInt32(Schema_GetComponentUpdateFields(u), 1, 1);
    Schema_AddInt32(Schema_GetComponentUpdateEvents(u), 1, 1);
    /* The copies are made side by side and judged afterwards, so a failed one does not keep the
       later ones from being tried. */
    g2 = Schema_CopyGenericData(g);
    d2 = Schema_CopyComponentData(d);
    q2 = Schema_CopyCommandRequest(q);
    r2 = Schema_CopyCommandResponse(r);
    u2 = Schema_CopyComponentUpdate(u);
    /* A copy can fail in two ways: no handle at all, or a handle whose object carries an error.
       The handles are tested first because the error can be read only through a real one. */
    if (!(g2 && d2 && q2 && r2 && u2)) outcome = kFailed;
    else if (Schema_GetError(Schema_GetGenericDataObject(g2)) != NULL ||
             Schema_GetError(Schema_GetComponentDataFields(d2)) != NULL ||
             Schema_GetError(Schema_GetCommandRequestObject(q2)) != NULL ||
             Schema_GetError(Schema_GetCommandResponseObject(r2)) != NULL ||
             Schema_GetError(Schema_GetComponentUpdateFields(u2)) != NULL)
      outcome = kFailed;
    /* Runs for failed copies too, so each of these destroys must accept null. The sources are
       still alive here and are destroyed separately below. */
    Schema_DestroyGenericData(g2);
    Schema_DestroyComponentData(d2);
    Schema_DestroyCommandRequest(q2);
    Schema_DestroyCommandResponse(r2);
    Schema_DestroyComponentUpdate(u2);
  }
  /* Outside the block above, so values made before a refused create are released as well. The
     allocator is still armed: destroying must not depend on getting memory. */
  Schema_DestroyGenericData(g);
  Schema_DestroyComponentData(d);
  Schema_DestroyCommandRequest(q);
  Schema_DestroyCommandResponse(r);
  Schema_DestroyComponentUpdate(u);
  Disarm();
  return outcome;
}

/* c_schema.h: cleared fields, apply, merge and convert. */
static Outcome Updates(void) {
  Schema_ComponentUpdate* update = Schema_CreateComponentUpdate();
  Schema_ComponentUpdate* other = Schema_CreateComponentUpdate();
  Schema_ComponentData* data = Schema_CreateComponentData();
  Schema_ComponentData* convert = Schema_CreateComponentData();
  Schema_ComponentUpdate* converted;
  uint32_t ids[64];
  uint32_t count;
  uint8_t applied;
  uint8_t merged;
  const char* error;
  uint32_t i;
  /* Set before arming, so the conversion further down starts from a complete component. */
  Schema_AddFloat(Schema_GetComponentDataFields(convert), 1, 1.0f);
  Arm();
  /* Clears the ids 1 to 40, which are all different, so the count read below must be exactly 40 if
     nothing was refused. */
  for (i = 1; i <= 40; ++i) Schema_AddComponentUpdateClearedField(update, i);
  (void)Schema_IsComponentUpdateFieldCleared(update, 3);
  count = Schema_GetComponentUpdateClearedFieldCount(update);
  (void)Schema_IndexComponentUpdateClearedField(update, 0);
  /* The list call takes no capacity; the test keeps it within the 64 places of the array. */
  if (count <= 64) Schema_GetComponentUpdateClearedFieldList(update, ids);
  /* A cleared field that could not be recorded says so on the update. */
  error = Schema_GetError(Schema_GetComponentUpdateFields(update));
  /* Field 7 is also among the ids cleared on the first update, so the merge meets a field that one
     update sets and the other clears. */
  Schema_AddInt32(Schema_GetComponentUpdateFields(other), 7, 7);
  /* Apply and merge report through their return value, 0 meaning failure, and are judged after the
     clean-up. The error text was read earlier and covers only the cleared fields. */
  applied = Schema_ApplyComponentUpdateToData(update, data);
  merged = Schema_MergeComponentUpdateIntoUpdate(other, update);
  Schema_ClearComponentUpdateClearedFields(other);
  /* Gives a new update, or null on failure, which this case destroys. The source component stays
     the caller's and is destroyed separately. */
  converted = Schema_ConvertComponentDataIntoUpdate(bundle, kComponent, convert, NULL, NULL);
  Disarm();
  Schema_DestroyComponentUpdate(update);
  Schema_DestroyComponentUpdate(other);
  Schema_DestroyComponentData(data);
  Schema_DestroyComponentData(convert);
  Schema_DestroyComponentUpdate(converted);
  /* Any of the four signs makes the run a failed one. The error may well be null here, when only
     the apply, merge or conversion ran out of memory, so its text is checked only if present. */
  if (error != NULL || !applied || !merged || converted == NULL) {
    CHECK(error == NULL || Same(error, "failed to allocate memory for object"));
    return kFailed;
  }
  /* Checked only when all steps worked, as a refused allocation may leave some ids unrecorded. */
  CHECK(count == 40);
  return kSucceeded;
}

/* c_schema.h: bundles. A load that ran out of memory gives null (no handle)
 * or a handle whose error says so. */
static Outcome LoadBundle(const uint8_t* bytes, uint32_t length, const char* expected) {
  /* The expected text is null for bytes that should load; otherwise it is a part of the error the
     load must give. */
  Schema_Bundle* loaded;
  const char* error = NULL;
  /* A null handle skips everything below and keeps this value, so it counts as out of memory. */
  Outcome outcome = kFailed;
  Arm();
  loaded = Schema_Bundle_Load(bytes, length);
  if (loaded != NULL) error = Schema_Bundle_GetError(loaded);
  if (loaded != NULL) {
    /* Tested before the expected text, because any input, good or bad, can run out of memory
       first. */
    if (Same(error, "could not load schema bundle: out of memory")) {
      outcome = kFailed;
    } else if (expected == NULL) {
      /* A load that lost an allocation fails; its text may name whatever
       * the loader could not build. */
      outcome = error == NULL ? kSucceeded : kFailed;
    } else {
      /* An empty expected text is found in every string, so it asks only that there be some error. */
      CHECK(error != NULL && strstr(error, expected) != NULL);
      /* Turning away bad input with the right error is the normal result, and the runner insists
         on it once no allocation is refused. */
      outcome = kSucceeded;
    }
  }
  /* Still armed, and null when the load gave no handle. */
  Schema_Bundle_Destroy(loaded);
  Disarm();
  return outcome;
}

/* Loads the same bytes as the shared bundle but into a handle of its own, so the shared one stays
   untouched. */
static Outcome BundleValid(void) { return LoadBundle(bundle_bytes, bundle_length, NULL); }
/* Any error text will do, but a load without an error is a problem. */
static Outcome BundleJunk(void) {
  static const uint8_t junk[] = {0x0a, 0xff, 0xff, 0xff, 0x0f, 0x01, 0x02};
  return LoadBundle(junk, sizeof junk, "");
}
/* Null with length 0 has to be reported as empty input, not as a null buffer. */
static Outcome BundleEmpty(void) {
  return LoadBundle(NULL, 0, "could not load schema bundle as the byte buffer provided was empty");
}
/* Null with a non-zero length gets a different error from the empty case, so the two must be told
   apart before any byte is read. */
static Outcome BundleNullWithLength(void) {
  return LoadBundle(NULL, 10, "byte buffer provided was null");
}

/* Adjacent literals join without a space, so the spaces sit inside them: for Float this starts
   "Schema_AddFloat Schema_AddFloatList Schema_GetFloatCount". A call added to TYPED_CASE has to be
   named here too, or --list will not show it. */
#define TYPED_EXPORTS(T)                                                                   \
  "Schema_Add" #T " Schema_Add" #T "List Schema_Get" #T "Count Schema_Get" #T " Schema_Index" #T \
  " Schema_Get" #T "List Schema_CreateGenericData Schema_GetGenericDataObject Schema_GetError " \
  "Schema_DestroyGenericData"
/* The name contains a space, as in "typed Float", so on the command line it must be passed as one
   quoted argument. */
#define TYPED_ENTRY(T) {"typed " #T, &Typed##T, TYPED_EXPORTS(T)}

/* A TYPED_CASE only defines a function; it runs only if it also has an entry here. The order of
   the rows is the order of the runs. */
static const Case kCases[] = {
    TYPED_ENTRY(Float), TYPED_ENTRY(Double), TYPED_ENTRY(Bool), TYPED_ENTRY(Int32),
    TYPED_ENTRY(Int64), TYPED_ENTRY(Uint32), TYPED_ENTRY(Uint64), TYPED_ENTRY(Sint32),
    TYPED_ENTRY(Sint64), TYPED_ENTRY(Fixed32), TYPED_ENTRY(Fixed64), TYPED_ENTRY(Sfixed32),
    TYPED_ENTRY(Sfixed64), TYPED_ENTRY(EntityId), TYPED_ENTRY(Enum),
    {"objects", &Objects,
     "Schema_AddObject Schema_GetObjectCount Schema_GetObject Schema_IndexObject Schema_AddBytes "
     "Schema_GetBytesCount Schema_GetBytesLength Schema_GetBytes Schema_IndexBytesLength "
     "Schema_IndexBytes Schema_AllocateObject Schema_AllocateBuffer Schema_GetUniqueFieldIdCount "
     "Schema_GetUniqueFieldIds Schema_GetWriteBufferLength Schema_SerializeToBuffer "
     "Schema_MergeFromBuffer Schema_ShallowCopy Schema_ShallowCopyField Schema_ClearField "
     "Schema_Clear"},
    {"values", &Values,
     "Schema_CreateGenericData Schema_CreateComponentData Schema_CreateCommandRequest "
     "Schema_CreateCommandResponse Schema_CreateComponentUpdate Schema_CopyGenericData "
     "Schema_CopyComponentData Schema_CopyCommandRequest Schema_CopyCommandResponse "
     "Schema_CopyComponentUpdate Schema_DestroyGenericData Schema_DestroyComponentData "
     "Schema_DestroyCommandRequest Schema_DestroyCommandResponse Schema_DestroyComponentUpdate "
     "Schema_GetGenericDataObject Schema_GetComponentDataFields Schema_GetCommandRequestObject "
     "Schema_GetCommandResponseObject Schema_GetComponentUpdateFields "
     "Schema_GetComponentUpdateEvents"},
    {"updates", &Updates,
     "Schema_AddComponentUpdateClearedField Schema_IsComponentUpdateFieldCleared "
     "Schema_GetComponentUpdateClearedFieldCount Schema_IndexComponentUpdateClearedField "
     "Schema_GetComponentUpdateClearedFieldList Schema_ApplyComponentUpdateToData "
     "Schema_MergeComponentUpdateIntoUpdate Schema_ClearComponentUpdateClearedFields "
     "Schema_ConvertComponentDataIntoUpdate"},
    {"bundle", &BundleValid, "Schema_Bundle_Load Schema_Bundle_GetError Schema_Bundle_Destroy"},
    {"bundle junk", &BundleJunk, "Schema_Bundle_Load"},
    {"bundle empty", &BundleEmpty, "Schema_Bundle_Load"},
    {"bundle null with length", &BundleNullWithLength, "Schema_Bundle_Load"},
};

/* The count comes from sizeof, so this has to stand where kCases is visible as an array; new rows
   are then counted by themselves. */
const CaseTable kSchemaCases = CASE_TABLE(kCases);
