// The exported schema object functions: each forwards to one operation of
// the object model.
#include "quendalith/c_schema.h"

#include "schema_object/pbio.h"

// Exports the schema object interface as a thin layer: a call passes its arguments unchanged to a
// Pbio_ operation and hands any result straight back. No state is kept and no argument is checked
// at this level, so ranges and absent fields are left to the model. The scalar types share one
// pattern of six functions: add one, add a list, count, get, get by index, and get the whole list.
// The entity id and enum functions take one step more, calling the exported Int64 and Uint32
// functions in place of the model.
QUENDALITH_BEGIN_C_API

QUENDALITH_API void Schema_Clear(Schema_Object* object) {
  Pbio_Clear(object);
}

// Limited to one field id; Schema_Clear is the call for the whole object.
QUENDALITH_API void Schema_ClearField(Schema_Object* object, uint32_t field_id) {
  Pbio_ClearField(object, field_id);
}

// Source first and destination second, the opposite of memcpy. Two swapped non-const pointers
// would still compile.
QUENDALITH_API void Schema_ShallowCopy(const Schema_Object* src, Schema_Object* dst) {
  Pbio_ShallowCopy(src, dst);
}

// One field id serves both objects, so this call cannot copy a field to a different id.
QUENDALITH_API void Schema_ShallowCopyField(const Schema_Object* src, Schema_Object* dst, uint32_t field_id) {
  Pbio_ShallowCopyField(src, dst, field_id);
}

// Takes no field id, so the caller has not said where the new object belongs; Schema_AddObject
// takes the parent and the field in one call.
QUENDALITH_API Schema_Object* Schema_AllocateObject(const Schema_Object* object) {
  return Pbio_AllocateObject(object);
}

// Just a length goes in: the caller writes the bytes into the returned memory afterwards.
QUENDALITH_API uint8_t* Schema_AllocateBuffer(Schema_Object* object, uint32_t length) {
  return Pbio_AllocateBuffer(object, length);
}

// The uint8_t is the model's answer, passed on as it is. Callers have to look at it, since nothing
// else in the signature reports the outcome.
QUENDALITH_API uint8_t Schema_MergeFromBuffer(Schema_Object* object, const uint8_t* buffer, uint32_t length) {
  return Pbio_MergeFromBuffer(object, buffer, length);
}

// The answer is for the object as it is now, so ask after the last change and before
// Schema_SerializeToBuffer.
QUENDALITH_API uint32_t Schema_GetWriteBufferLength(const Schema_Object* object) {
  return Pbio_GetWriteBufferLength(object);
}

// The length is the size of the caller's buffer in bytes. If Schema_GetWriteBufferLength gives 20,
// the buffer needs at least 20.
QUENDALITH_API uint8_t Schema_SerializeToBuffer(const Schema_Object* object, uint8_t* buffer, uint32_t length) {
  return Pbio_WriteToBuffer(object, buffer, length);
}

// The add functions return void, so a caller that wants to know about a failed add has to ask the
// object here.
QUENDALITH_API const char* Schema_GetError(const Schema_Object* object) {
  return Pbio_GetError(object);
}

// Sizes the array for Schema_GetUniqueFieldIds. The object must not change between the two calls,
// or the count may no longer fit.
QUENDALITH_API uint32_t Schema_GetUniqueFieldIdCount(const Schema_Object* object) {
  return Pbio_GetUniqueFieldIdCount(object);
}

// Capacity is not a parameter: for 5 ids the caller needs room for 5 uint32_t values, 20 bytes.
QUENDALITH_API void Schema_GetUniqueFieldIds(const Schema_Object* object, uint32_t* buffer) {
  Pbio_GetUniqueFieldIds(object, buffer);
}

// A double argument is narrowed to float by the call itself, before the model sees it;
// Schema_AddDouble keeps the full precision.
QUENDALITH_API void Schema_AddFloat(Schema_Object* object, uint32_t field_id, float value) {
  Pbio_AddFloat(object, field_id, value);
}

// The count is in elements, not bytes: two floats are count 2, not 8.
QUENDALITH_API void Schema_AddFloatList(Schema_Object* object, uint32_t field_id, const float* values, uint32_t count) {
  Pbio_AddFloatList(object, field_id, values, count);
}

// Bounds the index for Schema_IndexFloat and gives the array size for Schema_GetFloatList. The
// other scalar types use their count functions the same way.
QUENDALITH_API uint32_t Schema_GetFloatCount(const Schema_Object* object, uint32_t field_id) {
  return Pbio_GetFloatCount(object, field_id);
}

// Takes no index, so it suits a field with a single value. Ask the count first where an absent
// value must be told from a real one.
QUENDALITH_API float Schema_GetFloat(const Schema_Object* object, uint32_t field_id) {
  return Pbio_GetFloat(object, field_id);
}

// The index goes to the model as it is; keep it within what Schema_GetFloatCount reports.
QUENDALITH_API float Schema_IndexFloat(const Schema_Object* object, uint32_t field_id, uint32_t index) {
  return Pbio_IndexFloat(object, field_id, index);
}

// The array must hold as many floats as Schema_GetFloatCount reports, since its size is not
// passed: 3 values need 12 bytes.
QUENDALITH_API void Schema_GetFloatList(const Schema_Object* object, uint32_t field_id, float* output_array) {
  Pbio_GetFloatList(object, field_id, output_array);
}

// A float argument widens to double without loss, so the call accepts one, yet it still reaches
// the double operation and not the float one.
QUENDALITH_API void Schema_AddDouble(Schema_Object* object, uint32_t field_id, double value) {
  Pbio_AddDouble(object, field_id, value);
}

// A single float converts to double, but an array of floats does not: values must point to count
// real doubles.
QUENDALITH_API void Schema_AddDoubleList(Schema_Object* object, uint32_t field_id, const double* values, uint32_t count) {
  Pbio_AddDoubleList(object, field_id, values, count);
}

QUENDALITH_API uint32_t Schema_GetDoubleCount(const Schema_Object* object, uint32_t field_id) {
  return Pbio_GetDoubleCount(object, field_id);
}

QUENDALITH_API double Schema_GetDouble(const Schema_Object* object, uint32_t field_id) {
  return Pbio_GetDouble(object, field_id);
}

QUENDALITH_API double Schema_IndexDouble(const Schema_Object* object, uint32_t field_id, uint32_t index) {
  return Pbio_IndexDouble(object, field_id, index);
}

// Room is needed for 8 bytes a value, so 3 doubles take 24 bytes, twice the float list.
QUENDALITH_API void Schema_GetDoubleList(const Schema_Object* object, uint32_t field_id, double* output_array) {
  Pbio_GetDoubleList(object, field_id, output_array);
}

// The C interface carries a truth value as uint8_t. This function does not reduce it to 0 or 1, so
// callers should pass one of those.
QUENDALITH_API void Schema_AddBool(Schema_Object* object, uint32_t field_id, uint8_t value) {
  Pbio_AddBool(object, field_id, value);
}

// One byte stands for one value: four truth values are 4 bytes and count 4, not packed bits.
QUENDALITH_API void Schema_AddBoolList(Schema_Object* object, uint32_t field_id, const uint8_t* values, uint32_t count) {
  Pbio_AddBoolList(object, field_id, values, count);
}

QUENDALITH_API uint32_t Schema_GetBoolCount(const Schema_Object* object, uint32_t field_id) {
  return Pbio_GetBoolCount(object, field_id);
}

// The byte is the model's result unchanged. A test for nonzero works whichever nonzero value it
// holds.
QUENDALITH_API uint8_t Schema_GetBool(const Schema_Object* object, uint32_t field_id) {
  return Pbio_GetBool(object, field_id);
}

QUENDALITH_API uint8_t Schema_IndexBool(const Schema_Object* object, uint32_t field_id, uint32_t index) {
  return Pbio_IndexBool(object, field_id, index);
}

// The elements are uint8_t, not bool, so a caller with a bool array has to read into bytes and
// convert.
QUENDALITH_API void Schema_GetBoolList(const Schema_Object* object, uint32_t field_id, uint8_t* output_array) {
  Pbio_GetBoolList(object, field_id, output_array);
}

// The Sint32 and Sfixed32 functions take int32_t too, so the compiler does not catch a call to the
// wrong family. The name alone picks the model's operation.
QUENDALITH_API void Schema_AddInt32(Schema_Object* object, uint32_t field_id, int32_t value) {
  Pbio_AddInt32(object, field_id, value);
}

QUENDALITH_API void Schema_AddInt32List(Schema_Object* object, uint32_t field_id, const int32_t* values, uint32_t count) {
  Pbio_AddInt32List(object, field_id, values, count);
}

QUENDALITH_API uint32_t Schema_GetInt32Count(const Schema_Object* object, uint32_t field_id) {
  return Pbio_GetInt32Count(object, field_id);
}

QUENDALITH_API int32_t Schema_GetInt32(const Schema_Object* object, uint32_t field_id) {
  return Pbio_GetInt32(object, field_id);
}

QUENDALITH_API int32_t Schema_IndexInt32(const Schema_Object* object, uint32_t field_id, uint32_t index) {
  return Pbio_IndexInt32(object, field_id, index);
}

// The array rule is that of the other lists: 3 values need room for 3 int32_t, 12 bytes.
QUENDALITH_API void Schema_GetInt32List(const Schema_Object* object, uint32_t field_id, int32_t* output_array) {
  Pbio_GetInt32List(object, field_id, output_array);
}

// Schema_AddEntityId ends here too, so a change to this function also changes how entity ids are
// added.
QUENDALITH_API void Schema_AddInt64(Schema_Object* object, uint32_t field_id, int64_t value) {
  Pbio_AddInt64(object, field_id, value);
}

QUENDALITH_API void Schema_AddInt64List(Schema_Object* object, uint32_t field_id, const int64_t* values, uint32_t count) {
  Pbio_AddInt64List(object, field_id, values, count);
}

// Also answers for entity ids, through Schema_GetEntityIdCount.
QUENDALITH_API uint32_t Schema_GetInt64Count(const Schema_Object* object, uint32_t field_id) {
  return Pbio_GetInt64Count(object, field_id);
}

QUENDALITH_API int64_t Schema_GetInt64(const Schema_Object* object, uint32_t field_id) {
  return Pbio_GetInt64(object, field_id);
}

QUENDALITH_API int64_t Schema_IndexInt64(const Schema_Object* object, uint32_t field_id, uint32_t index) {
  return Pbio_IndexInt64(object, field_id, index);
}

// Fills entity id arrays as well. A value takes 8 bytes, so 3 of them need 24.
QUENDALITH_API void Schema_GetInt64List(const Schema_Object* object, uint32_t field_id, int64_t* output_array) {
  Pbio_GetInt64List(object, field_id, output_array);
}

// Enum values come through here as well. A negative int argument is converted by the call: -1
// arrives as 4294967295.
QUENDALITH_API void Schema_AddUint32(Schema_Object* object, uint32_t field_id, uint32_t value) {
  Pbio_AddUint32(object, field_id, value);
}

QUENDALITH_API void Schema_AddUint32List(Schema_Object* object, uint32_t field_id, const uint32_t* values, uint32_t count) {
  Pbio_AddUint32List(object, field_id, values, count);
}

QUENDALITH_API uint32_t Schema_GetUint32Count(const Schema_Object* object, uint32_t field_id) {
  return Pbio_GetUint32Count(object, field_id);
}

QUENDALITH_API uint32_t Schema_GetUint32(const Schema_Object* object, uint32_t field_id) {
  return Pbio_GetUint32(object, field_id);
}

QUENDALITH_API uint32_t Schema_IndexUint32(const Schema_Object* object, uint32_t field_id, uint32_t index) {
  return Pbio_IndexUint32(object, field_id, index);
}

// Schema_GetEnumList also writes through this call, so its array has to follow the same size rule.
QUENDALITH_API void Schema_GetUint32List(const Schema_Object* object, uint32_t field_id, uint32_t* output_array) {
  Pbio_GetUint32List(object, field_id, output_array);
}

// Takes values up to 18446744073709551615, beyond the int64_t limit of 9223372036854775807.
QUENDALITH_API void Schema_AddUint64(Schema_Object* object, uint32_t field_id, uint64_t value) {
  Pbio_AddUint64(object, field_id, value);
}

QUENDALITH_API void Schema_AddUint64List(Schema_Object* object, uint32_t field_id, const uint64_t* values, uint32_t count) {
  Pbio_AddUint64List(object, field_id, values, count);
}

QUENDALITH_API uint32_t Schema_GetUint64Count(const Schema_Object* object, uint32_t field_id) {
  return Pbio_GetUint64Count(object, field_id);
}

// Keep the result in a uint64_t: stored in an int64_t, a value above 9223372036854775807 would
// turn negative.
QUENDALITH_API uint64_t Schema_GetUint64(const Schema_Object* object, uint32_t field_id) {
  return Pbio_GetUint64(object, field_id);
}

QUENDALITH_API uint64_t Schema_IndexUint64(const Schema_Object* object, uint32_t field_id, uint32_t index) {
  return Pbio_IndexUint64(object, field_id, index);
}

QUENDALITH_API void Schema_GetUint64List(const Schema_Object* object, uint32_t field_id, uint64_t* output_array) {
  Pbio_GetUint64List(object, field_id, output_array);
}

// Same C signature as Schema_AddInt32 but a different model operation. Code that reads the field
// back should stay with the Sint32 functions to reach the matching ones.
QUENDALITH_API void Schema_AddSint32(Schema_Object* object, uint32_t field_id, int32_t value) {
  Pbio_AddSint32(object, field_id, value);
}

QUENDALITH_API void Schema_AddSint32List(Schema_Object* object, uint32_t field_id, const int32_t* values, uint32_t count) {
  Pbio_AddSint32List(object, field_id, values, count);
}

QUENDALITH_API uint32_t Schema_GetSint32Count(const Schema_Object* object, uint32_t field_id) {
  return Pbio_GetSint32Count(object, field_id);
}

QUENDALITH_API int32_t Schema_GetSint32(const Schema_Object* object, uint32_t field_id) {
  return Pbio_GetSint32(object, field_id);
}

QUENDALITH_API int32_t Schema_IndexSint32(const Schema_Object* object, uint32_t field_id, uint32_t index) {
  return Pbio_IndexSint32(object, field_id, index);
}

QUENDALITH_API void Schema_GetSint32List(const Schema_Object* object, uint32_t field_id, int32_t* output_array) {
  Pbio_GetSint32List(object, field_id, output_array);
}

// Entity ids do not come this way although they are int64_t too; they go to the Int64 functions.
QUENDALITH_API void Schema_AddSint64(Schema_Object* object, uint32_t field_id, int64_t value) {
  Pbio_AddSint64(object, field_id, value);
}

QUENDALITH_API void Schema_AddSint64List(Schema_Object* object, uint32_t field_id, const int64_t* values, uint32_t count) {
  Pbio_AddSint64List(object, field_id, values, count);
}

QUENDALITH_API uint32_t Schema_GetSint64Count(const Schema_Object* object, uint32_t field_id) {
  return Pbio_GetSint64Count(object, field_id);
}

QUENDALITH_API int64_t Schema_GetSint64(const Schema_Object* object, uint32_t field_id) {
  return Pbio_GetSint64(object, field_id);
}

QUENDALITH_API int64_t Schema_IndexSint64(const Schema_Object* object, uint32_t field_id, uint32_t index) {
  return Pbio_IndexSint64(object, field_id, index);
}

QUENDALITH_API void Schema_GetSint64List(const Schema_Object* object, uint32_t field_id, int64_t* output_array) {
  Pbio_GetSint64List(object, field_id, output_array);
}

// Unsigned like Uint32, with the model's Fixed32 operation behind it. Enum values use Uint32 and
// not this one.
QUENDALITH_API void Schema_AddFixed32(Schema_Object* object, uint32_t field_id, uint32_t value) {
  Pbio_AddFixed32(object, field_id, value);
}

QUENDALITH_API void Schema_AddFixed32List(Schema_Object* object, uint32_t field_id, const uint32_t* values, uint32_t count) {
  Pbio_AddFixed32List(object, field_id, values, count);
}

QUENDALITH_API uint32_t Schema_GetFixed32Count(const Schema_Object* object, uint32_t field_id) {
  return Pbio_GetFixed32Count(object, field_id);
}

QUENDALITH_API uint32_t Schema_GetFixed32(const Schema_Object* object, uint32_t field_id) {
  return Pbio_GetFixed32(object, field_id);
}

QUENDALITH_API uint32_t Schema_IndexFixed32(const Schema_Object* object, uint32_t field_id, uint32_t index) {
  return Pbio_IndexFixed32(object, field_id, index);
}

QUENDALITH_API void Schema_GetFixed32List(const Schema_Object* object, uint32_t field_id, uint32_t* output_array) {
  Pbio_GetFixed32List(object, field_id, output_array);
}

// Shares uint64_t with the Uint64 family, so here too nothing but the name tells the two apart.
QUENDALITH_API void Schema_AddFixed64(Schema_Object* object, uint32_t field_id, uint64_t value) {
  Pbio_AddFixed64(object, field_id, value);
}

QUENDALITH_API void Schema_AddFixed64List(Schema_Object* object, uint32_t field_id, const uint64_t* values, uint32_t count) {
  Pbio_AddFixed64List(object, field_id, values, count);
}

QUENDALITH_API uint32_t Schema_GetFixed64Count(const Schema_Object* object, uint32_t field_id) {
  return Pbio_GetFixed64Count(object, field_id);
}

QUENDALITH_API uint64_t Schema_GetFixed64(const Schema_Object* object, uint32_t field_id) {
  return Pbio_GetFixed64(object, field_id);
}

QUENDALITH_API uint64_t Schema_IndexFixed64(const Schema_Object* object, uint32_t field_id, uint32_t index) {
  return Pbio_IndexFixed64(object, field_id, index);
}

QUENDALITH_API void Schema_GetFixed64List(const Schema_Object* object, uint32_t field_id, uint64_t* output_array) {
  Pbio_GetFixed64List(object, field_id, output_array);
}

// The signed partner of Fixed32: -1 stays -1 here, but would arrive as 4294967295 through
// Schema_AddFixed32.
QUENDALITH_API void Schema_AddSfixed32(Schema_Object* object, uint32_t field_id, int32_t value) {
  Pbio_AddSfixed32(object, field_id, value);
}

QUENDALITH_API void Schema_AddSfixed32List(Schema_Object* object, uint32_t field_id, const int32_t* values, uint32_t count) {
  Pbio_AddSfixed32List(object, field_id, values, count);
}

QUENDALITH_API uint32_t Schema_GetSfixed32Count(const Schema_Object* object, uint32_t field_id) {
  return Pbio_GetSfixed32Count(object, field_id);
}

QUENDALITH_API int32_t Schema_GetSfixed32(const Schema_Object* object, uint32_t field_id) {
  return Pbio_GetSfixed32(object, field_id);
}

QUENDALITH_API int32_t Schema_IndexSfixed32(const Schema_Object* object, uint32_t field_id, uint32_t index) {
  return Pbio_IndexSfixed32(object, field_id, index);
}

QUENDALITH_API void Schema_GetSfixed32List(const Schema_Object* object, uint32_t field_id, int32_t* output_array) {
  Pbio_GetSfixed32List(object, field_id, output_array);
}

// The third family on int64_t, after Int64 and Sint64; the three have separate operations in the
// model.
QUENDALITH_API void Schema_AddSfixed64(Schema_Object* object, uint32_t field_id, int64_t value) {
  Pbio_AddSfixed64(object, field_id, value);
}

QUENDALITH_API void Schema_AddSfixed64List(Schema_Object* object, uint32_t field_id, const int64_t* values, uint32_t count) {
  Pbio_AddSfixed64List(object, field_id, values, count);
}

QUENDALITH_API uint32_t Schema_GetSfixed64Count(const Schema_Object* object, uint32_t field_id) {
  return Pbio_GetSfixed64Count(object, field_id);
}

QUENDALITH_API int64_t Schema_GetSfixed64(const Schema_Object* object, uint32_t field_id) {
  return Pbio_GetSfixed64(object, field_id);
}

QUENDALITH_API int64_t Schema_IndexSfixed64(const Schema_Object* object, uint32_t field_id, uint32_t index) {
  return Pbio_IndexSfixed64(object, field_id, index);
}

QUENDALITH_API void Schema_GetSfixed64List(const Schema_Object* object, uint32_t field_id, int64_t* output_array) {
  Pbio_GetSfixed64List(object, field_id, output_array);
}

// An entity id is a plain int64_t at this level. Schema_AddEntityId(object, 1, 42) calls
// Schema_AddInt64(object, 1, 42), which calls Pbio_AddInt64 with the same three arguments.
QUENDALITH_API void Schema_AddEntityId(Schema_Object* object, uint32_t field_id, int64_t value) {
  Schema_AddInt64(object, field_id, value);
}

// The ids go on as one list call, not one add for each id.
QUENDALITH_API void Schema_AddEntityIdList(Schema_Object* object, uint32_t field_id, const int64_t* values, uint32_t count) {
  Schema_AddInt64List(object, field_id, values, count);
}

// Gives the same number as Schema_GetInt64Count for the field: nothing passed to the model marks
// the values as entity ids.
QUENDALITH_API uint32_t Schema_GetEntityIdCount(const Schema_Object* object, uint32_t field_id) {
  return Schema_GetInt64Count(object, field_id);
}

QUENDALITH_API int64_t Schema_GetEntityId(const Schema_Object* object, uint32_t field_id) {
  return Schema_GetInt64(object, field_id);
}

QUENDALITH_API int64_t Schema_IndexEntityId(const Schema_Object* object, uint32_t field_id, uint32_t index) {
  return Schema_IndexInt64(object, field_id, index);
}

// The size comes from Schema_GetEntityIdCount: 2 ids need room for 2 int64_t values, 16 bytes.
QUENDALITH_API void Schema_GetEntityIdList(const Schema_Object* object, uint32_t field_id, int64_t* output_array) {
  Schema_GetInt64List(object, field_id, output_array);
}

// The number goes on without a check against any enum's values, so an unknown one is not turned
// away here.
QUENDALITH_API void Schema_AddEnum(Schema_Object* object, uint32_t field_id, uint32_t value) {
  Schema_AddUint32(object, field_id, value);
}

QUENDALITH_API void Schema_AddEnumList(Schema_Object* object, uint32_t field_id, const uint32_t* values, uint32_t count) {
  Schema_AddUint32List(object, field_id, values, count);
}

QUENDALITH_API uint32_t Schema_GetEnumCount(const Schema_Object* object, uint32_t field_id) {
  return Schema_GetUint32Count(object, field_id);
}

// Returns a bare number. Turning it into an enum type, and deciding what to do with an unknown
// value, is left to the caller.
QUENDALITH_API uint32_t Schema_GetEnum(const Schema_Object* object, uint32_t field_id) {
  return Schema_GetUint32(object, field_id);
}

QUENDALITH_API uint32_t Schema_IndexEnum(const Schema_Object* object, uint32_t field_id, uint32_t index) {
  return Schema_IndexUint32(object, field_id, index);
}

QUENDALITH_API void Schema_GetEnumList(const Schema_Object* object, uint32_t field_id, uint32_t* output_array) {
  Schema_GetUint32List(object, field_id, output_array);
}

// The length is passed on as given and no terminator is looked for here, so for the three letters
// of "abc" pass 3.
QUENDALITH_API void Schema_AddBytes(Schema_Object* object, uint32_t field_id, const uint8_t* buffer, uint32_t length) {
  Pbio_AddBytes(object, field_id, buffer, length);
}

// Counts values, not bytes; the size of a single value comes from the length functions.
QUENDALITH_API uint32_t Schema_GetBytesCount(const Schema_Object* object, uint32_t field_id) {
  return Pbio_GetBytesCount(object, field_id);
}

QUENDALITH_API uint32_t Schema_GetBytesLength(const Schema_Object* object, uint32_t field_id) {
  return Pbio_GetBytesLength(object, field_id);
}

// The pointer comes without a size, so call Schema_GetBytesLength for the same field before
// reading through it.
QUENDALITH_API const uint8_t* Schema_GetBytes(const Schema_Object* object, uint32_t field_id) {
  return Pbio_GetBytes(object, field_id);
}

// Describes the value that Schema_IndexBytes returns for the same field and index; a length taken
// at another index does not fit it.
QUENDALITH_API uint32_t Schema_IndexBytesLength(const Schema_Object* object, uint32_t field_id, uint32_t index) {
  return Pbio_IndexBytesLength(object, field_id, index);
}

QUENDALITH_API const uint8_t* Schema_IndexBytes(const Schema_Object* object, uint32_t field_id, uint32_t index) {
  return Pbio_IndexBytes(object, field_id, index);
}

// Hands back the child, which then serves as the object argument of the add functions, so nested
// data is built from the parent down.
QUENDALITH_API Schema_Object* Schema_AddObject(Schema_Object* object, uint32_t field_id) {
  return Pbio_AddNewObject(object, field_id);
}

QUENDALITH_API uint32_t Schema_GetObjectCount(const Schema_Object* object, uint32_t field_id) {
  return Pbio_GetObjectCount(object, field_id);
}

// The parent is non-const because the child can be changed through the returned pointer. A caller
// with just a const object can count its children but not fetch them.
QUENDALITH_API Schema_Object* Schema_GetObject(Schema_Object* object, uint32_t field_id) {
  return Pbio_GetObject(object, field_id);
}

// Walks repeated children one index at a time; unlike the scalars, objects have no function that
// fetches the whole list.
QUENDALITH_API Schema_Object* Schema_IndexObject(Schema_Object* object, uint32_t field_id, uint32_t index) {
  return Pbio_IndexObject(object, field_id, index);
}

QUENDALITH_END_C_API
