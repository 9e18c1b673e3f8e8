/* Schema objects: build, read, serialise and parse schema values.
 *
 * Failure convention: a call returns 0 or null and the root's error text
 * (Schema_GetError) says why; constructors return null; a bundle holds its
 * error text (Schema_Bundle_GetError). No call throws; memory running out
 * gives that same failure.
 *
 * A Schema_Object is a set of fields, each a list of values, kept in the
 * protocol-buffers wire format's terms. Fields are never declared: the
 * reader picks the type, and each typed read interprets whatever the field
 * holds. Absent values read as 0, false, null or a new empty object.
 *
 * Ownership: objects belong to the root of the value that holds them
 * (component data, updates, command payloads, generic data) and die with
 * it; nothing here frees an object. Arrays, bytes and parse buffers passed
 * in are referenced, not copied: they must stay alive and unchanged while
 * the object is used (copy them into Schema_AllocateBuffer first when they
 * would not). Buffers and objects that these functions return live in the
 * root's arena until the root is destroyed.
 *
 * Errors: a failing call returns 0 and leaves a text readable through
 * Schema_GetError of any object of that root; a later success does not
 * clear it. Send calls refuse a payload whose root holds such a text
 * (c_worker_connection_api.h), but the text stays with its root alone: a
 * deep copy (Schema_Copy*), a shallow copy into another value, an update
 * applied to data or merged into another update gives a value without it
 * (the target keeps only a text of its own), which passes that check
 * although the part whose add or read failed is missing. Parsing untrusted
 * bytes is safe: malformed input fails, it is never read out of bounds.
 * Strings, nested objects and packed runs are read from the parsed bytes
 * only when a read asks for them, so a fault
 * there shows then: a length-delimited value read as a list (count, index
 * or whole list) of numbers that it is not (a length not a multiple of 4 or
 * 8, a varint cut short or longer than 10 bytes) reads as no values and sets
 * the error text; read as one value (Schema_Get<Type>) it reads as absent
 * and sets nothing, as protocol buffers treat such a record of a singular
 * number field. A reader that must know its values whole checks
 * Schema_GetError after its reads. Writing checks its length: Schema_SerializeToBuffer
 * writes only when given exactly what Schema_GetWriteBufferLength returned
 * for the unchanged object. Field id 0 and ids above 536870911 cannot be encoded and
 * are refused when added; so are objects that would contain themselves and
 * nesting deeper than 256 (an object more than 256 levels below its root
 * object; Schema_AddObject then returns a new object attached to nothing, so
 * that what is written into it is not part of the value, and the error text
 * names the cause). Reading stops at that depth as well: a nested
 * object more than 256 levels down reads as a new empty object and sets the
 * error text, and its bytes stay as they arrived, so whatever was read can
 * still be measured, written and copied. When memory runs out, a call that
 * must return an object (Schema_AllocateObject, Schema_AddObject, the object
 * reads) returns one shared empty object instead: it reads as empty, takes
 * no write (adding to it fails, as out of memory) and its Schema_GetError is
 * the out-of-memory text; the value's root has that text too.
 *
 * Checks: no function checks its arguments for null. Index reads return 0 /
 * null / a new empty object for an index at or past the count. The
 * Get...List functions and Schema_GetUniqueFieldIds write as many values as
 * the matching count call returns and cannot check the array's size.
 *
 * Threads: no function locks. Reads move an internal cursor and parse
 * nested objects, so a root and all its objects are used by one thread at a
 * time, readers included. Different roots may be used on different threads.
 */
#ifndef QUENDALITH_C_SCHEMA_H
#define QUENDALITH_C_SCHEMA_H

#include <stddef.h>
#include <stdint.h>

#include "c_export.h"

/* Declared at global scope so that C++ code inside and outside the library
 * names one type. */
struct Pbio_Object;

QUENDALITH_BEGIN_C_API

/* The library's object type under its exported name. */
typedef struct Pbio_Object Schema_Object;

/* Typed families. For each type T with C value type V:
 *   Schema_AddT(object, id, value)          appends one value
 *   Schema_AddTList(object, id, values, n)  appends the caller's array (referenced)
 *   Schema_GetTCount(object, id)            number of values of the field
 *   Schema_GetT(object, id)                 the last value, 0 when there is none
 *   Schema_IndexT(object, id, i)            value i, 0 when i >= count
 *   Schema_GetTList(object, id, out)        all values; out holds the count
 * Bool takes one byte: 0 is false, any other byte is stored as true and
 * read back as 1. EntityId is Int64 and Enum is Uint32 under another name. */

/* Objects. */
/* Removes every field. */
QUENDALITH_API void Schema_Clear(Schema_Object* object);
/* Removes every value of one field. */
QUENDALITH_API void Schema_ClearField(Schema_Object* object, uint32_t field_id);
/* Appends every field of src to dst. Within one value, scalars are copied
 * and arrays, bytes and nested objects shared. Into another value, what
 * src's value owns (nested objects, values read from the wire, buffers from
 * Schema_AllocateBuffer) is copied into dst's value, so the copy outlives
 * src's value; the caller's arrays and buffers stay referenced and must
 * outlive dst. Refused (error text set, nothing copied) when dst is src or
 * nested in src (the object would contain itself) or the copied objects
 * nest deeper than 256; out of memory keeps the fields copied before. */
QUENDALITH_API void Schema_ShallowCopy(const Schema_Object* src, Schema_Object* dst);
/* The same for one field. */
QUENDALITH_API void Schema_ShallowCopyField(const Schema_Object* src, Schema_Object* dst, uint32_t field_id);
/* A new empty object in the same value, attached to nothing. */
QUENDALITH_API Schema_Object* Schema_AllocateObject(const Schema_Object* object);
/* `length` bytes that live as long as the object's value, 16-byte aligned
 * and not cleared; null only when the allocator fails. */
QUENDALITH_API uint8_t* Schema_AllocateBuffer(Schema_Object* object, uint32_t length);
/* Parses the bytes into the object, after its existing values. The buffer
 * is referenced, not copied. 1 on success, 0 on malformed input (the values
 * read before the fault stay). */
QUENDALITH_API uint8_t Schema_MergeFromBuffer(Schema_Object* object, const uint8_t* buffer, uint32_t length);
/* The serialised length; 2147483648 when the object cannot be written
 * (2 GiB or more, or nesting deeper than 256). */
QUENDALITH_API uint32_t Schema_GetWriteBufferLength(const Schema_Object* object);
/* Writes the object into buffer[0, length), where length is what
 * Schema_GetWriteBufferLength returned for the unchanged object. Any other
 * length fails without writing. 1 on success, 0 on failure. */
QUENDALITH_API uint8_t Schema_SerializeToBuffer(const Schema_Object* object, uint8_t* buffer, uint32_t length);
/* The text of the last failure on this object's value, or null. */
QUENDALITH_API const char* Schema_GetError(const Schema_Object* object);
/* The distinct field ids, ascending; `buffer` holds the count (not checked). */
QUENDALITH_API uint32_t Schema_GetUniqueFieldIdCount(const Schema_Object* object);
QUENDALITH_API void Schema_GetUniqueFieldIds(const Schema_Object* object, uint32_t* buffer);

/* Float. */
QUENDALITH_API void Schema_AddFloat(Schema_Object* object, uint32_t field_id, float value);
QUENDALITH_API void Schema_AddFloatList(Schema_Object* object, uint32_t field_id, const float* values, uint32_t count);
QUENDALITH_API uint32_t Schema_GetFloatCount(const Schema_Object* object, uint32_t field_id);
QUENDALITH_API float Schema_GetFloat(const Schema_Object* object, uint32_t field_id);
QUENDALITH_API float Schema_IndexFloat(const Schema_Object* object, uint32_t field_id, uint32_t index);
QUENDALITH_API void Schema_GetFloatList(const Schema_Object* object, uint32_t field_id, float* output_array);

/* Double. */
QUENDALITH_API void Schema_AddDouble(Schema_Object* object, uint32_t field_id, double value);
QUENDALITH_API void Schema_AddDoubleList(Schema_Object* object, uint32_t field_id, const double* values, uint32_t count);
QUENDALITH_API uint32_t Schema_GetDoubleCount(const Schema_Object* object, uint32_t field_id);
QUENDALITH_API double Schema_GetDouble(const Schema_Object* object, uint32_t field_id);
QUENDALITH_API double Schema_IndexDouble(const Schema_Object* object, uint32_t field_id, uint32_t index);
QUENDALITH_API void Schema_GetDoubleList(const Schema_Object* object, uint32_t field_id, double* output_array);

/* Bool. */
QUENDALITH_API void Schema_AddBool(Schema_Object* object, uint32_t field_id, uint8_t value);
QUENDALITH_API void Schema_AddBoolList(Schema_Object* object, uint32_t field_id, const uint8_t* values, uint32_t count);
QUENDALITH_API uint32_t Schema_GetBoolCount(const Schema_Object* object, uint32_t field_id);
QUENDALITH_API uint8_t Schema_GetBool(const Schema_Object* object, uint32_t field_id);
QUENDALITH_API uint8_t Schema_IndexBool(const Schema_Object* object, uint32_t field_id, uint32_t index);
QUENDALITH_API void Schema_GetBoolList(const Schema_Object* object, uint32_t field_id, uint8_t* output_array);

/* Int32. */
QUENDALITH_API void Schema_AddInt32(Schema_Object* object, uint32_t field_id, int32_t value);
QUENDALITH_API void Schema_AddInt32List(Schema_Object* object, uint32_t field_id, const int32_t* values, uint32_t count);
QUENDALITH_API uint32_t Schema_GetInt32Count(const Schema_Object* object, uint32_t field_id);
QUENDALITH_API int32_t Schema_GetInt32(const Schema_Object* object, uint32_t field_id);
QUENDALITH_API int32_t Schema_IndexInt32(const Schema_Object* object, uint32_t field_id, uint32_t index);
QUENDALITH_API void Schema_GetInt32List(const Schema_Object* object, uint32_t field_id, int32_t* output_array);

/* Int64. */
QUENDALITH_API void Schema_AddInt64(Schema_Object* object, uint32_t field_id, int64_t value);
QUENDALITH_API void Schema_AddInt64List(Schema_Object* object, uint32_t field_id, const int64_t* values, uint32_t count);
QUENDALITH_API uint32_t Schema_GetInt64Count(const Schema_Object* object, uint32_t field_id);
QUENDALITH_API int64_t Schema_GetInt64(const Schema_Object* object, uint32_t field_id);
QUENDALITH_API int64_t Schema_IndexInt64(const Schema_Object* object, uint32_t field_id, uint32_t index);
QUENDALITH_API void Schema_GetInt64List(const Schema_Object* object, uint32_t field_id, int64_t* output_array);

/* Uint32. */
QUENDALITH_API void Schema_AddUint32(Schema_Object* object, uint32_t field_id, uint32_t value);
QUENDALITH_API void Schema_AddUint32List(Schema_Object* object, uint32_t field_id, const uint32_t* values, uint32_t count);
QUENDALITH_API uint32_t Schema_GetUint32Count(const Schema_Object* object, uint32_t field_id);
QUENDALITH_API uint32_t Schema_GetUint32(const Schema_Object* object, uint32_t field_id);
QUENDALITH_API uint32_t Schema_IndexUint32(const Schema_Object* object, uint32_t field_id, uint32_t index);
QUENDALITH_API void Schema_GetUint32List(const Schema_Object* object, uint32_t field_id, uint32_t* output_array);

/* Uint64. */
QUENDALITH_API void Schema_AddUint64(Schema_Object* object, uint32_t field_id, uint64_t value);
QUENDALITH_API void Schema_AddUint64List(Schema_Object* object, uint32_t field_id, const uint64_t* values, uint32_t count);
QUENDALITH_API uint32_t Schema_GetUint64Count(const Schema_Object* object, uint32_t field_id);
QUENDALITH_API uint64_t Schema_GetUint64(const Schema_Object* object, uint32_t field_id);
QUENDALITH_API uint64_t Schema_IndexUint64(const Schema_Object* object, uint32_t field_id, uint32_t index);
QUENDALITH_API void Schema_GetUint64List(const Schema_Object* object, uint32_t field_id, uint64_t* output_array);

/* Sint32. */
QUENDALITH_API void Schema_AddSint32(Schema_Object* object, uint32_t field_id, int32_t value);
QUENDALITH_API void Schema_AddSint32List(Schema_Object* object, uint32_t field_id, const int32_t* values, uint32_t count);
QUENDALITH_API uint32_t Schema_GetSint32Count(const Schema_Object* object, uint32_t field_id);
QUENDALITH_API int32_t Schema_GetSint32(const Schema_Object* object, uint32_t field_id);
QUENDALITH_API int32_t Schema_IndexSint32(const Schema_Object* object, uint32_t field_id, uint32_t index);
QUENDALITH_API void Schema_GetSint32List(const Schema_Object* object, uint32_t field_id, int32_t* output_array);

/* Sint64. */
QUENDALITH_API void Schema_AddSint64(Schema_Object* object, uint32_t field_id, int64_t value);
QUENDALITH_API void Schema_AddSint64List(Schema_Object* object, uint32_t field_id, const int64_t* values, uint32_t count);
QUENDALITH_API uint32_t Schema_GetSint64Count(const Schema_Object* object, uint32_t field_id);
QUENDALITH_API int64_t Schema_GetSint64(const Schema_Object* object, uint32_t field_id);
QUENDALITH_API int64_t Schema_IndexSint64(const Schema_Object* object, uint32_t field_id, uint32_t index);
QUENDALITH_API void Schema_GetSint64List(const Schema_Object* object, uint32_t field_id, int64_t* output_array);

/* Fixed32. */
QUENDALITH_API void Schema_AddFixed32(Schema_Object* object, uint32_t field_id, uint32_t value);
QUENDALITH_API void Schema_AddFixed32List(Schema_Object* object, uint32_t field_id, const uint32_t* values, uint32_t count);
QUENDALITH_API uint32_t Schema_GetFixed32Count(const Schema_Object* object, uint32_t field_id);
QUENDALITH_API uint32_t Schema_GetFixed32(const Schema_Object* object, uint32_t field_id);
QUENDALITH_API uint32_t Schema_IndexFixed32(const Schema_Object* object, uint32_t field_id, uint32_t index);
QUENDALITH_API void Schema_GetFixed32List(const Schema_Object* object, uint32_t field_id, uint32_t* output_array);

/* Fixed64. */
QUENDALITH_API void Schema_AddFixed64(Schema_Object* object, uint32_t field_id, uint64_t value);
QUENDALITH_API void Schema_AddFixed64List(Schema_Object* object, uint32_t field_id, const uint64_t* values, uint32_t count);
QUENDALITH_API uint32_t Schema_GetFixed64Count(const Schema_Object* object, uint32_t field_id);
QUENDALITH_API uint64_t Schema_GetFixed64(const Schema_Object* object, uint32_t field_id);
QUENDALITH_API uint64_t Schema_IndexFixed64(const Schema_Object* object, uint32_t field_id, uint32_t index);
QUENDALITH_API void Schema_GetFixed64List(const Schema_Object* object, uint32_t field_id, uint64_t* output_array);

/* Sfixed32. */
QUENDALITH_API void Schema_AddSfixed32(Schema_Object* object, uint32_t field_id, int32_t value);
QUENDALITH_API void Schema_AddSfixed32List(Schema_Object* object, uint32_t field_id, const int32_t* values, uint32_t count);
QUENDALITH_API uint32_t Schema_GetSfixed32Count(const Schema_Object* object, uint32_t field_id);
QUENDALITH_API int32_t Schema_GetSfixed32(const Schema_Object* object, uint32_t field_id);
QUENDALITH_API int32_t Schema_IndexSfixed32(const Schema_Object* object, uint32_t field_id, uint32_t index);
QUENDALITH_API void Schema_GetSfixed32List(const Schema_Object* object, uint32_t field_id, int32_t* output_array);

/* Sfixed64. */
QUENDALITH_API void Schema_AddSfixed64(Schema_Object* object, uint32_t field_id, int64_t value);
QUENDALITH_API void Schema_AddSfixed64List(Schema_Object* object, uint32_t field_id, const int64_t* values, uint32_t count);
QUENDALITH_API uint32_t Schema_GetSfixed64Count(const Schema_Object* object, uint32_t field_id);
QUENDALITH_API int64_t Schema_GetSfixed64(const Schema_Object* object, uint32_t field_id);
QUENDALITH_API int64_t Schema_IndexSfixed64(const Schema_Object* object, uint32_t field_id, uint32_t index);
QUENDALITH_API void Schema_GetSfixed64List(const Schema_Object* object, uint32_t field_id, int64_t* output_array);

/* EntityId (the Int64 functions under another name). */
QUENDALITH_API void Schema_AddEntityId(Schema_Object* object, uint32_t field_id, int64_t value);
QUENDALITH_API void Schema_AddEntityIdList(Schema_Object* object, uint32_t field_id, const int64_t* values, uint32_t count);
QUENDALITH_API uint32_t Schema_GetEntityIdCount(const Schema_Object* object, uint32_t field_id);
QUENDALITH_API int64_t Schema_GetEntityId(const Schema_Object* object, uint32_t field_id);
QUENDALITH_API int64_t Schema_IndexEntityId(const Schema_Object* object, uint32_t field_id, uint32_t index);
QUENDALITH_API void Schema_GetEntityIdList(const Schema_Object* object, uint32_t field_id, int64_t* output_array);

/* Enum (the Uint32 functions under another name). */
QUENDALITH_API void Schema_AddEnum(Schema_Object* object, uint32_t field_id, uint32_t value);
QUENDALITH_API void Schema_AddEnumList(Schema_Object* object, uint32_t field_id, const uint32_t* values, uint32_t count);
QUENDALITH_API uint32_t Schema_GetEnumCount(const Schema_Object* object, uint32_t field_id);
QUENDALITH_API uint32_t Schema_GetEnum(const Schema_Object* object, uint32_t field_id);
QUENDALITH_API uint32_t Schema_IndexEnum(const Schema_Object* object, uint32_t field_id, uint32_t index);
QUENDALITH_API void Schema_GetEnumList(const Schema_Object* object, uint32_t field_id, uint32_t* output_array);

/* Bytes (and strings, without terminator). */
/* Bytes are referenced, not copied. Reads of the last value or of value i
 * give 0 / null when there is none. */
QUENDALITH_API void Schema_AddBytes(Schema_Object* object, uint32_t field_id, const uint8_t* buffer, uint32_t length);
QUENDALITH_API uint32_t Schema_GetBytesCount(const Schema_Object* object, uint32_t field_id);
QUENDALITH_API uint32_t Schema_GetBytesLength(const Schema_Object* object, uint32_t field_id);
QUENDALITH_API const uint8_t* Schema_GetBytes(const Schema_Object* object, uint32_t field_id);
QUENDALITH_API uint32_t Schema_IndexBytesLength(const Schema_Object* object, uint32_t field_id, uint32_t index);
QUENDALITH_API const uint8_t* Schema_IndexBytes(const Schema_Object* object, uint32_t field_id, uint32_t index);

/* Nested objects. */
/* A new empty object added as a value of the field. */
QUENDALITH_API Schema_Object* Schema_AddObject(Schema_Object* object, uint32_t field_id);
/* Object reads never return null: an absent object or an index at or past
 * the count gives a new empty object attached to nothing. Schema_GetObject
 * merges several values of the field into one (as for a message field that
 * repeats on the wire). Nested objects read from the wire are parsed when
 * first read; a malformed one reads as the values before the fault and sets
 * the error text. */
QUENDALITH_API uint32_t Schema_GetObjectCount(const Schema_Object* object, uint32_t field_id);
QUENDALITH_API Schema_Object* Schema_GetObject(Schema_Object* object, uint32_t field_id);
QUENDALITH_API Schema_Object* Schema_IndexObject(Schema_Object* object, uint32_t field_id, uint32_t index);

/* Value types: component data, updates, command payloads, generic data.
 *
 * Ownership: every handle returned by a Create, Copy or Convert function is
 * owned by the caller and freed by the matching Destroy function (each
 * accepts null). The Schema_Object pointers returned by the getters belong
 * to the handle and die with it. Bytes added to those objects by reference
 * must outlive the handle.
 *
 * Errors: Create returns null when memory runs out; Copy returns null when
 * the source cannot be copied (2 GiB or more serialised, or out of memory).
 * Schema_ConvertComponentDataIntoUpdate returns null on failure and, when a
 * callback is given, calls it once, on the calling thread, with a message
 * valid only during the call; only running out of memory returns null
 * without a message. Schema_ApplyComponentUpdateToData and
 * Schema_MergeComponentUpdateIntoUpdate return 0 on failure and then leave
 * their arguments' values unchanged.
 *
 * Arguments are not checked (beyond null in Destroy and a null bundle or
 * callback in Schema_ConvertComponentDataIntoUpdate). */
typedef struct Schema_GenericData Schema_GenericData;
typedef struct Schema_ComponentData Schema_ComponentData;
typedef struct Schema_ComponentUpdate Schema_ComponentUpdate;
typedef struct Schema_CommandRequest Schema_CommandRequest;
typedef struct Schema_CommandResponse Schema_CommandResponse;
typedef struct Schema_Bundle Schema_Bundle;

QUENDALITH_API Schema_GenericData* Schema_CreateGenericData(void);
QUENDALITH_API Schema_ComponentData* Schema_CreateComponentData(void);
QUENDALITH_API Schema_CommandRequest* Schema_CreateCommandRequest(void);
QUENDALITH_API Schema_CommandResponse* Schema_CreateCommandResponse(void);
QUENDALITH_API Schema_ComponentUpdate* Schema_CreateComponentUpdate(void);

QUENDALITH_API void Schema_DestroyGenericData(Schema_GenericData* data);
QUENDALITH_API void Schema_DestroyComponentData(Schema_ComponentData* data);
QUENDALITH_API void Schema_DestroyCommandRequest(Schema_CommandRequest* request);
QUENDALITH_API void Schema_DestroyCommandResponse(Schema_CommandResponse* response);
QUENDALITH_API void Schema_DestroyComponentUpdate(Schema_ComponentUpdate* update);

/* A deep copy: it shares no memory with the source. Each returns a new
 * handle (null only when the handle itself cannot be allocated, like the
 * create functions). A source that cannot be copied (2 GiB or more, nesting
 * deeper than 256, out of memory) gives an empty copy (for an update: no
 * fields, events or cleared fields) whose Schema_GetError names the cause. */
QUENDALITH_API Schema_GenericData* Schema_CopyGenericData(const Schema_GenericData* source);
QUENDALITH_API Schema_ComponentData* Schema_CopyComponentData(const Schema_ComponentData* source);
QUENDALITH_API Schema_CommandRequest* Schema_CopyCommandRequest(
    const Schema_CommandRequest* source);
QUENDALITH_API Schema_CommandResponse* Schema_CopyCommandResponse(
    const Schema_CommandResponse* source);
QUENDALITH_API Schema_ComponentUpdate* Schema_CopyComponentUpdate(
    const Schema_ComponentUpdate* source);

QUENDALITH_API Schema_Object* Schema_GetGenericDataObject(Schema_GenericData* data);
QUENDALITH_API Schema_Object* Schema_GetComponentDataFields(Schema_ComponentData* data);
QUENDALITH_API Schema_Object* Schema_GetCommandRequestObject(Schema_CommandRequest* request);
QUENDALITH_API Schema_Object* Schema_GetCommandResponseObject(Schema_CommandResponse* response);
QUENDALITH_API Schema_Object* Schema_GetComponentUpdateFields(Schema_ComponentUpdate* update);
QUENDALITH_API Schema_Object* Schema_GetComponentUpdateEvents(Schema_ComponentUpdate* update);

/* Cleared fields of an update: a list in the order added (repeats kept) and
 * a set for Schema_IsComponentUpdateFieldCleared. When memory runs out an
 * added id is recorded in neither, and Schema_GetError of the update's
 * objects says so. */
QUENDALITH_API void Schema_AddComponentUpdateClearedField(Schema_ComponentUpdate* update,
                                                          uint32_t field_id);
QUENDALITH_API void Schema_ClearComponentUpdateClearedFields(Schema_ComponentUpdate* update);
QUENDALITH_API uint8_t Schema_IsComponentUpdateFieldCleared(const Schema_ComponentUpdate* update,
                                                            uint32_t field_id);
QUENDALITH_API uint32_t
Schema_GetComponentUpdateClearedFieldCount(const Schema_ComponentUpdate* update);
QUENDALITH_API uint32_t Schema_IndexComponentUpdateClearedField(
    const Schema_ComponentUpdate* update, uint32_t index);
/* `field_ids` must hold Schema_GetComponentUpdateClearedFieldCount entries. */
QUENDALITH_API void Schema_GetComponentUpdateClearedFieldList(const Schema_ComponentUpdate* update,
                                                              uint32_t* field_ids);

/* A new update that sets every field the bundle gives the component: to
 * the data's value, else (for a singular field) to its default, or clears
 * it. On success the data's fields are moved into the update (the data is
 * left empty); on failure the data is unchanged. */
QUENDALITH_API Schema_ComponentUpdate* Schema_ConvertComponentDataIntoUpdate(
    const Schema_Bundle* bundle, uint32_t component_id, Schema_ComponentData* data,
    void* user_data, void (*callback)(void* user_data, const char* message));
/* Replaces every field the update sets and removes every field it clears;
 * events are not applied. */
QUENDALITH_API uint8_t Schema_ApplyComponentUpdateToData(const Schema_ComponentUpdate* update,
                                                         Schema_ComponentData* data);
/* Folds `from` into `into` (from's fields and clearing win; events are
 * appended); on success `from`'s fields and events are left empty.
 * On success `into` gets new fields and events objects and its old ones
 * are destroyed: a pointer taken before the call from
 * Schema_GetComponentUpdateFields or ...Events of `into` (or any object
 * reached through one) dangles afterwards; take it again. */
QUENDALITH_API uint8_t Schema_MergeComponentUpdateIntoUpdate(Schema_ComponentUpdate* from,
                                                             Schema_ComponentUpdate* into);

/* Schema bundles: a compiled schema (every schema file with its package,
 * imports, enums, types and components) loaded and checked again by the
 * library; the JSON functions and the conversion above look components and
 * types up in it.
 *
 * Ownership: Schema_Bundle_Load returns a handle owned by the caller and
 * freed by Schema_Bundle_Destroy (which accepts null). The bytes are read
 * during the call only. Errors: a handle whose load failed holds the error
 * text (one line per problem, "path:line:column: error: message"), readable
 * through Schema_Bundle_GetError until the handle is destroyed; such a
 * handle counts as an invalid bundle everywhere. Load returns null only when
 * the handle itself cannot be allocated. Checks: buffer may be null only
 * when length is 0; GetError needs a handle. A loaded bundle never changes:
 * any number of threads may use it at once. */
QUENDALITH_API Schema_Bundle* Schema_Bundle_Load(const uint8_t* buffer, uint32_t length);
/* The load error of a bundle, or null when it loaded. */
QUENDALITH_API const char* Schema_Bundle_GetError(const Schema_Bundle* bundle);
QUENDALITH_API void Schema_Bundle_Destroy(Schema_Bundle* bundle);

QUENDALITH_END_C_API

#endif /* QUENDALITH_C_SCHEMA_H */
