// The exported functions of c_schema.h that the object model serves: each
// converts its arguments and forwards to one operation of the object model,
// schema_object/value_types.h or component_conversion.h, inside the export
// guard. The bundle functions are in schema/c_schema_c_api.cc.
#include "foundations/hot_path.h"
#include "quendalith/c_schema.h"

#include "foundations/c_export_guard.h"
#include "schema_object/component_conversion.h"
#include "schema_object/object_failure.h"
#include "schema_object/pbio.h"
#include "schema_object/value_types.h"

using quendalith::FailsOn;
using quendalith::GuardExport;

// Runs schema object and value type operations inside GuardExport, whose first argument says how a
// failure comes out: FailsOn ties it to a schema object, Returns gives a fixed value, and
// ReturnsNothing has none to give. Functions that work on an object or on an update's cleared
// fields use FailsOn; those that create, copy, destroy, reach into or combine whole values use the
// other two. The work itself is a lambda that captures the arguments by reference. The entity id
// and enum functions go through the exported Int64 and Uint32 functions, and so through their
// guard.
QUENDALITH_BEGIN_C_API

QUENDALITH_API void Schema_Clear(Schema_Object* object) {
  GuardExport(FailsOn<void>(object), [&] { Pbio_Clear(object); });
}

QUENDALITH_API void Schema_ClearField(Schema_Object* object, uint32_t field_id) {
  GuardExport(FailsOn<void>(object), [&] { Pbio_ClearField(object, field_id); });
}

// The guard gets dst, the object being changed, so a failure is tied to the destination and not to
// the const source.
QUENDALITH_API void Schema_ShallowCopy(const Schema_Object* src, Schema_Object* dst) {
  GuardExport(FailsOn<void>(dst), [&] { Pbio_ShallowCopy(src, dst); });
}

QUENDALITH_API void Schema_ShallowCopyField(const Schema_Object* src, Schema_Object* dst, uint32_t field_id) {
  GuardExport(FailsOn<void>(dst), [&] { Pbio_ShallowCopyField(src, dst, field_id); });
}

// The object passed in is const but the one returned is writable. No field id is taken, so the
// call names no field for the new object; Schema_AddObject does.
QUENDALITH_API Schema_Object* Schema_AllocateObject(const Schema_Object* object) {
  return GuardExport(FailsOn<Schema_Object*>(object), [&] { return Pbio_AllocateObject(object); });
}

// The result is writable memory that the caller fills after the call; length is in bytes.
QUENDALITH_API uint8_t* Schema_AllocateBuffer(Schema_Object* object, uint32_t length) {
  return GuardExport(FailsOn<uint8_t*>(object),
                     [&] { return Pbio_AllocateBuffer(object, length); });
}

// The guard's result type has to match the model's uint8_t, so that a normal return and a failure
// give the caller one type.
QUENDALITH_API uint8_t Schema_MergeFromBuffer(Schema_Object* object, const uint8_t* buffer, uint32_t length) {
  return GuardExport(FailsOn<uint8_t>(object),
                     [&] { return Pbio_MergeFromBuffer(object, buffer, length); });
}

// Call this before Schema_SerializeToBuffer to size the buffer, and after the last change to the
// object, since a later change can make the number stale.
QUENDALITH_API uint32_t Schema_GetWriteBufferLength(const Schema_Object* object) {
  return GuardExport(FailsOn<uint32_t>(object), [&] { return Pbio_GetWriteBufferLength(object); });
}

// The length is the room in the buffer. The number of bytes written is not returned, only the
// model's uint8_t result.
QUENDALITH_API uint8_t Schema_SerializeToBuffer(const Schema_Object* object, uint8_t* buffer, uint32_t length) {
  return GuardExport(FailsOn<uint8_t>(object),
                     [&] { return Pbio_WriteToBuffer(object, buffer, length); });
}

QUENDALITH_API const char* Schema_GetError(const Schema_Object* object) {
  return GuardExport(FailsOn<const char*>(object), [&] { return Pbio_GetError(object); });
}

// Gives the number of elements that Schema_GetUniqueFieldIds needs room for, so it has to be
// called first.
QUENDALITH_API uint32_t Schema_GetUniqueFieldIdCount(const Schema_Object* object) {
  return GuardExport(FailsOn<uint32_t>(object), [&] { return Pbio_GetUniqueFieldIdCount(object); });
}

// No capacity is passed, so the caller must size the buffer from the count: 3 ids need room for 3
// uint32_t values, 12 bytes.
QUENDALITH_API void Schema_GetUniqueFieldIds(const Schema_Object* object, uint32_t* buffer) {
  GuardExport(FailsOn<void>(object), [&] { Pbio_GetUniqueFieldIds(object, buffer); });
}

// The six functions of one scalar type, each passing straight to the model.
#define QW_EXPORT_SCALAR_FAMILY(T, V)                                                            \
  QUENDALITH_API void Schema_Add##T(Schema_Object* object, uint32_t field_id, V value) {         \
    GuardExport(FailsOn<void>(object), [&] { Pbio_Add##T(object, field_id, value); });           \
  }                                                                                              \
  QUENDALITH_API void Schema_Add##T##List(Schema_Object* object, uint32_t field_id,              \
                                          const V* values, uint32_t count) {                     \
    GuardExport(FailsOn<void>(object),                                                          \
                [&] { Pbio_Add##T##List(object, field_id, values, count); });                    \
  }                                                                                              \
  QUENDALITH_API uint32_t Schema_Get##T##Count(const Schema_Object* object, uint32_t field_id) {  \
    return GuardExport(FailsOn<uint32_t>(object),                                               \
                       [&] { return Pbio_Get##T##Count(object, field_id); });                    \
  }                                                                                              \
  QUENDALITH_API V Schema_Get##T(const Schema_Object* object, uint32_t field_id) {               \
    return GuardExport(FailsOn<V>(object), [&] { return Pbio_Get##T(object, field_id); });       \
  }                                                                                              \
  QUENDALITH_API V Schema_Index##T(const Schema_Object* object, uint32_t field_id,               \
                                   uint32_t index) {                                             \
    return GuardExport(FailsOn<V>(object),                                                      \
                       [&] { return Pbio_Index##T(object, field_id, index); });                  \
  }                                                                                              \
  QUENDALITH_API void Schema_Get##T##List(const Schema_Object* object, uint32_t field_id,        \
                                          V* output_array) {                                     \
    GuardExport(FailsOn<void>(object),                                                          \
                [&] { Pbio_Get##T##List(object, field_id, output_array); });                     \
  }

// The first argument is pasted into the function names and picks the model's operation; the second
// is only the C type. Thirteen lines of six functions give 78 exports, such as Schema_AddFloatList
// from the first line. Several families share a C type: Int32, Sint32 and Sfixed32 all take
// int32_t, so a wrong name still compiles. The functions that get a list take no capacity, so the
// matching count has to size the array.
QW_EXPORT_SCALAR_FAMILY(Float, float)
QW_EXPORT_SCALAR_FAMILY(Double, double)
QW_EXPORT_SCALAR_FAMILY(Bool, uint8_t)
QW_EXPORT_SCALAR_FAMILY(Int32, int32_t)
QW_EXPORT_SCALAR_FAMILY(Int64, int64_t)
QW_EXPORT_SCALAR_FAMILY(Uint32, uint32_t)
QW_EXPORT_SCALAR_FAMILY(Uint64, uint64_t)
QW_EXPORT_SCALAR_FAMILY(Sint32, int32_t)
QW_EXPORT_SCALAR_FAMILY(Sint64, int64_t)
QW_EXPORT_SCALAR_FAMILY(Fixed32, uint32_t)
QW_EXPORT_SCALAR_FAMILY(Fixed64, uint64_t)
QW_EXPORT_SCALAR_FAMILY(Sfixed32, int32_t)
QW_EXPORT_SCALAR_FAMILY(Sfixed64, int64_t)

#undef QW_EXPORT_SCALAR_FAMILY

// Another name for an exported family: each function calls the exported
// function of the same family, so both names stay one type.
#define QW_EXPORT_ALIAS_FAMILY(Alias, T, V)                                                      \
  QUENDALITH_API void Schema_Add##Alias(Schema_Object* object, uint32_t field_id, V value) {     \
    Schema_Add##T(object, field_id, value);                                                      \
  }                                                                                              \
  QUENDALITH_API void Schema_Add##Alias##List(Schema_Object* object, uint32_t field_id,          \
                                              const V* values, uint32_t count) {                 \
    Schema_Add##T##List(object, field_id, values, count);                                        \
  }                                                                                              \
  QUENDALITH_API uint32_t Schema_Get##Alias##Count(const Schema_Object* object,                  \
                                                   uint32_t field_id) {                          \
    return Schema_Get##T##Count(object, field_id);                                               \
  }                                                                                              \
  QUENDALITH_API V Schema_Get##Alias(const Schema_Object* object, uint32_t field_id) {           \
    return Schema_Get##T(object, field_id);                                                      \
  }                                                                                              \
  QUENDALITH_API V Schema_Index##Alias(const Schema_Object* object, uint32_t field_id,           \
                                       uint32_t index) {                                         \
    return Schema_Index##T(object, field_id, index);                                             \
  }                                                                                              \
  QUENDALITH_API void Schema_Get##Alias##List(const Schema_Object* object, uint32_t field_id,    \
                                              V* output_array) {                                 \
    Schema_Get##T##List(object, field_id, output_array);                                         \
  }

QW_EXPORT_ALIAS_FAMILY(EntityId, Int64, int64_t)
QW_EXPORT_ALIAS_FAMILY(Enum, Uint32, uint32_t)

#undef QW_EXPORT_ALIAS_FAMILY

QUENDALITH_API QW_HOT_PATH void Schema_AddBytes(Schema_Object* object, uint32_t field_id,
                                            const uint8_t* buffer, uint32_t length) {
  // One call carries one value of length bytes; the count and index functions below serve fields
  // with several values.
  GuardExport(FailsOn<void>(object), [&] { Pbio_AddBytes(object, field_id, buffer, length); });
}

QUENDALITH_API uint32_t Schema_GetBytesCount(const Schema_Object* object, uint32_t field_id) {
  return GuardExport(FailsOn<uint32_t>(object),
                     [&] { return Pbio_GetBytesCount(object, field_id); });
}

// Goes with Schema_GetBytes, which returns a bare pointer: call both with the same object and
// field id to know how far the pointer may be read.
QUENDALITH_API uint32_t Schema_GetBytesLength(const Schema_Object* object, uint32_t field_id) {
  return GuardExport(FailsOn<uint32_t>(object),
                     [&] { return Pbio_GetBytesLength(object, field_id); });
}

QUENDALITH_API const uint8_t* Schema_GetBytes(const Schema_Object* object, uint32_t field_id) {
  return GuardExport(FailsOn<const uint8_t*>(object),
                     [&] { return Pbio_GetBytes(object, field_id); });
}

// The index must be the one passed to Schema_IndexBytes, since the two results describe one value.
QUENDALITH_API uint32_t Schema_IndexBytesLength(const Schema_Object* object, uint32_t field_id, uint32_t index) {
  return GuardExport(FailsOn<uint32_t>(object),
                     [&] { return Pbio_IndexBytesLength(object, field_id, index); });
}

QUENDALITH_API const uint8_t* Schema_IndexBytes(const Schema_Object* object, uint32_t field_id, uint32_t index) {
  return GuardExport(FailsOn<const uint8_t*>(object),
                     [&] { return Pbio_IndexBytes(object, field_id, index); });
}

// Returns the child so the caller can fill it with further calls. Failures in those calls are tied
// to the child, since it is then the object given to the guard.
QUENDALITH_API Schema_Object* Schema_AddObject(Schema_Object* object, uint32_t field_id) {
  return GuardExport(FailsOn<Schema_Object*>(object),
                     [&] { return Pbio_AddNewObject(object, field_id); });
}

QUENDALITH_API uint32_t Schema_GetObjectCount(const Schema_Object* object, uint32_t field_id) {
  return GuardExport(FailsOn<uint32_t>(object),
                     [&] { return Pbio_GetObjectCount(object, field_id); });
}

// Takes a non-const object although it is a read, because the child it returns is writable; the
// scalar getters take a const one.
QUENDALITH_API Schema_Object* Schema_GetObject(Schema_Object* object, uint32_t field_id) {
  return GuardExport(FailsOn<Schema_Object*>(object),
                     [&] { return Pbio_GetObject(object, field_id); });
}

// Needs a writable parent for the same reason as Schema_GetObject. The index picks among the
// children that Schema_GetObjectCount counts.
QUENDALITH_API Schema_Object* Schema_IndexObject(Schema_Object* object, uint32_t field_id, uint32_t index) {
  return GuardExport(FailsOn<Schema_Object*>(object),
                     [&] { return Pbio_IndexObject(object, field_id, index); });
}

QUENDALITH_END_C_API

// Value types.
namespace worker::c {

using quendalith::CopyRootValue;
using quendalith::CreateRootValue;
using quendalith::DestroyRootValue;
using quendalith::Returns;
using quendalith::ReturnsNothing;
using quendalith::RootValueObject;

// No object exists yet to tie a failure to, so the guard is given a fixed null and the caller has
// to test for it. The value type is named as a template argument because there is no parameter to
// deduce it from.
Schema_GenericData* Schema_CreateGenericData(void) {
  return GuardExport(Returns<Schema_GenericData*>{nullptr},
                     [&] { return CreateRootValue<Schema_GenericData>(); });
}
Schema_ComponentData* Schema_CreateComponentData(void) {
  return GuardExport(Returns<Schema_ComponentData*>{nullptr},
                     [&] { return CreateRootValue<Schema_ComponentData>(); });
}
Schema_CommandRequest* Schema_CreateCommandRequest(void) {
  return GuardExport(Returns<Schema_CommandRequest*>{nullptr},
                     [&] { return CreateRootValue<Schema_CommandRequest>(); });
}
Schema_CommandResponse* Schema_CreateCommandResponse(void) {
  return GuardExport(Returns<Schema_CommandResponse*>{nullptr},
                     [&] { return CreateRootValue<Schema_CommandResponse>(); });
}
// Updates have their own create, destroy and copy operations in place of the root value templates:
// an update holds two objects, fields and events, and its cleared field ids as well.
QW_HOT_PATH Schema_ComponentUpdate* Schema_CreateComponentUpdate(void) {
  return GuardExport(Returns<Schema_ComponentUpdate*>{nullptr},
                     [&] { return quendalith::CreateComponentUpdate(); });
}

// The template is deduced from the pointer's type. The value is going away, so a failure has no
// object to be tied to and no result to show in.
void Schema_DestroyGenericData(Schema_GenericData* data) {
  GuardExport(ReturnsNothing{}, [&] { DestroyRootValue(data); });
}
void Schema_DestroyComponentData(Schema_ComponentData* data) {
  GuardExport(ReturnsNothing{}, [&] { DestroyRootValue(data); });
}
void Schema_DestroyCommandRequest(Schema_CommandRequest* request) {
  GuardExport(ReturnsNothing{}, [&] { DestroyRootValue(request); });
}
void Schema_DestroyCommandResponse(Schema_CommandResponse* response) {
  GuardExport(ReturnsNothing{}, [&] { DestroyRootValue(response); });
}
// Takes what Schema_CreateComponentUpdate or Schema_CopyComponentUpdate returned; the root value
// destroy is not used, to match how those two make the update.
QW_HOT_PATH void Schema_DestroyComponentUpdate(Schema_ComponentUpdate* update) {
  GuardExport(ReturnsNothing{}, [&] { quendalith::DestroyComponentUpdate(update); });
}

// The source is const and gives the type of the copy. The result is a second value that needs its
// own destroy call.
Schema_GenericData* Schema_CopyGenericData(const Schema_GenericData* source) {
  return GuardExport(Returns<Schema_GenericData*>{nullptr}, [&] { return CopyRootValue(source); });
}
Schema_ComponentData* Schema_CopyComponentData(const Schema_ComponentData* source) {
  return GuardExport(Returns<Schema_ComponentData*>{nullptr},
                     [&] { return CopyRootValue(source); });
}
Schema_CommandRequest* Schema_CopyCommandRequest(const Schema_CommandRequest* source) {
  return GuardExport(Returns<Schema_CommandRequest*>{nullptr},
                     [&] { return CopyRootValue(source); });
}
Schema_CommandResponse* Schema_CopyCommandResponse(const Schema_CommandResponse* source) {
  return GuardExport(Returns<Schema_CommandResponse*>{nullptr},
                     [&] { return CopyRootValue(source); });
}
// Null stands for a failed copy here as in the other copy functions; the failure is not tied to
// the source's objects.
Schema_ComponentUpdate* Schema_CopyComponentUpdate(const Schema_ComponentUpdate* source) {
  return GuardExport(Returns<Schema_ComponentUpdate*>{nullptr},
                     [&] { return quendalith::CopyComponentUpdate(source); });
}

// Gives the object that the functions above work on: a generic data value is filled and read
// through it.
Schema_Object* Schema_GetGenericDataObject(Schema_GenericData* data) {
  return GuardExport(Returns<Schema_Object*>{nullptr}, [&] { return RootValueObject(data); });
}
// The name says fields, but the route is the same as for generic data and commands: the value's
// one root object.
Schema_Object* Schema_GetComponentDataFields(Schema_ComponentData* data) {
  return GuardExport(Returns<Schema_Object*>{nullptr}, [&] { return RootValueObject(data); });
}
Schema_Object* Schema_GetCommandRequestObject(Schema_CommandRequest* request) {
  return GuardExport(Returns<Schema_Object*>{nullptr}, [&] { return RootValueObject(request); });
}
Schema_Object* Schema_GetCommandResponseObject(Schema_CommandResponse* response) {
  return GuardExport(Returns<Schema_Object*>{nullptr}, [&] { return RootValueObject(response); });
}
// Reads a member directly, so update must not be null. No object is made by the call; it hands out
// the one the update already holds.
QW_HOT_PATH Schema_Object* Schema_GetComponentUpdateFields(Schema_ComponentUpdate* update) {
  return GuardExport(Returns<Schema_Object*>{nullptr}, [&] { return update->fields; });
}
// Events are a second object beside the fields, so an id used for an event does not meet the same
// id used for a field.
Schema_Object* Schema_GetComponentUpdateEvents(Schema_ComponentUpdate* update) {
  return GuardExport(Returns<Schema_Object*>{nullptr}, [&] { return update->events; });
}

// Failures are tied to the update's fields object. The member is read to build the guard's first
// argument, before the lambda runs, so update must not be null.
void Schema_AddComponentUpdateClearedField(Schema_ComponentUpdate* update, uint32_t field_id) {
  GuardExport(FailsOn<void>(update->fields),
              [&] { quendalith::AddClearedField(update, field_id); });
}
// Acts on the update's record of cleared ids; to clear a field's values, call Schema_ClearField on
// the fields object.
void Schema_ClearComponentUpdateClearedFields(Schema_ComponentUpdate* update) {
  GuardExport(FailsOn<void>(update->fields), [&] { quendalith::ClearClearedFields(update); });
}
// The model's truth value becomes exactly 1 or 0 for C callers.
uint8_t Schema_IsComponentUpdateFieldCleared(const Schema_ComponentUpdate* update, uint32_t field_id) {
  return GuardExport(FailsOn<uint8_t>(update->fields),
                     [&] { return quendalith::IsFieldCleared(update, field_id) ? 1 : 0; });
}
// Gives the range for Schema_IndexComponentUpdateClearedField and the array size for the list
// function below.
uint32_t Schema_GetComponentUpdateClearedFieldCount(const Schema_ComponentUpdate* update) {
  return GuardExport(FailsOn<uint32_t>(update->fields),
                     [&] { return quendalith::ClearedFieldCount(update); });
}
uint32_t Schema_IndexComponentUpdateClearedField(const Schema_ComponentUpdate* update,
                                                 uint32_t index) {
  return GuardExport(FailsOn<uint32_t>(update->fields),
                     [&] { return quendalith::IndexClearedField(update, index); });
}
// The array's size is not passed, so it must fit the count: 4 cleared ids take 16 bytes.
void Schema_GetComponentUpdateClearedFieldList(const Schema_ComponentUpdate* update,
                                               uint32_t* field_ids) {
  GuardExport(FailsOn<void>(update->fields),
              [&] { quendalith::GetClearedFieldList(update, field_ids); });
}

// A guard failure and a failed apply both come out as 0, so the caller learns that it failed but
// not why.
uint8_t Schema_ApplyComponentUpdateToData(const Schema_ComponentUpdate* update,
                                          Schema_ComponentData* data) {
  return GuardExport(Returns<uint8_t>{0},
                     [&] {
                       // Just ok() is kept from the model's result; any detail it holds is not
                       // passed on.
                       return quendalith::ApplyComponentUpdateToData(update, data).ok() ? 1 : 0;
                     });
}
// The source comes first and the destination second. Unlike the update in
// Schema_ApplyComponentUpdateToData, the source is not const, so callers must not count on it
// being unchanged afterwards.
uint8_t Schema_MergeComponentUpdateIntoUpdate(Schema_ComponentUpdate* from,
                                              Schema_ComponentUpdate* into) {
  return GuardExport(Returns<uint8_t>{0},
                     [&] {
                       return quendalith::MergeComponentUpdateIntoUpdate(from, into).ok() ? 1 : 0;
                     });
}

}  // namespace worker::c
