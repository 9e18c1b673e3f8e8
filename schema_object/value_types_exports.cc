// Exported value-type functions: each converts its arguments and calls one
// operation of schema_object/value_types.h or component_conversion.h inside
// the export guard.
#include "quendalith/c_schema.h"
#include "foundations/c_export_guard.h"
#include "schema_object/object_failure.h"
#include "schema_object/component_conversion.h"
#include "schema_object/value_types.h"

namespace worker::c {

using quendalith::CopyRootValue;
using quendalith::CreateRootValue;
using quendalith::DestroyRootValue;
using quendalith::FailsOn;
using quendalith::GuardExport;
using quendalith::Returns;
using quendalith::ReturnsNothing;
using quendalith::RootValueObject;

// Null comes back both from the guard's failure value and from CreateRootValue, which frees the
// new handle again when its root could not be made. A handle that is returned therefore has a
// root, and the getters below can use it without a check.
Schema_GenericData* Schema_CreateGenericData(void) {
  return GuardExport(Returns<Schema_GenericData*>{nullptr}, [&] { return CreateRootValue<Schema_GenericData>(); });
}
// The create, destroy and copy templates are defined in value_types.cc, not in the header, so each
// value type used here needs its QUENDALITH_INSTANTIATE_ROOT_VALUE line there, or the link fails.
Schema_ComponentData* Schema_CreateComponentData(void) {
  return GuardExport(Returns<Schema_ComponentData*>{nullptr}, [&] { return CreateRootValue<Schema_ComponentData>(); });
}
Schema_CommandRequest* Schema_CreateCommandRequest(void) {
  return GuardExport(Returns<Schema_CommandRequest*>{nullptr}, [&] { return CreateRootValue<Schema_CommandRequest>(); });
}
Schema_CommandResponse* Schema_CreateCommandResponse(void) {
  return GuardExport(Returns<Schema_CommandResponse*>{nullptr}, [&] { return CreateRootValue<Schema_CommandResponse>(); });
}
// Stricter than the creates above: the update is dropped unless its root, fields object and events
// object were all obtained.
Schema_ComponentUpdate* Schema_CreateComponentUpdate(void) {
  return GuardExport(Returns<Schema_ComponentUpdate*>{nullptr}, [&] { return quendalith::CreateComponentUpdate(); });
}

// Takes handles in a heap block of their own as well as those carved from their root's first slab.
// DestroyRootValue asks the root's arena whether it owns the handle's address and frees
// accordingly, so callers need not know which kind they hold.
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
// For a handle inside its own slab, the root is first moved to a local owner, so the destructor
// can finish with the cleared set before the memory under the handle is released.
void Schema_DestroyComponentUpdate(Schema_ComponentUpdate* update) {
  GuardExport(ReturnsNothing{}, [&] { quendalith::DestroyComponentUpdate(update); });
}

// A non-null result does not prove success: a failed copy comes back empty with an error text set
// on its root. The source is read through its root, so it must not be null.
Schema_GenericData* Schema_CopyGenericData(const Schema_GenericData* source) {
  return GuardExport(Returns<Schema_GenericData*>{nullptr}, [&] { return CopyRootValue(source); });
}
Schema_ComponentData* Schema_CopyComponentData(const Schema_ComponentData* source) {
  return GuardExport(Returns<Schema_ComponentData*>{nullptr}, [&] { return CopyRootValue(source); });
}
Schema_CommandRequest* Schema_CopyCommandRequest(const Schema_CommandRequest* source) {
  return GuardExport(Returns<Schema_CommandRequest*>{nullptr}, [&] { return CopyRootValue(source); });
}
Schema_CommandResponse* Schema_CopyCommandResponse(const Schema_CommandResponse* source) {
  return GuardExport(Returns<Schema_CommandResponse*>{nullptr}, [&] { return CopyRootValue(source); });
}
// Fields, events, the cleared list and the cleared set are copied in that order, and one failure
// empties the lot. With cleared ids 5, 7, 5 the copy must list 3 entries; if an add fails and it
// lists 2, the result is an empty update with the out-of-memory text.
Schema_ComponentUpdate* Schema_CopyComponentUpdate(const Schema_ComponentUpdate* source) {
  return GuardExport(Returns<Schema_ComponentUpdate*>{nullptr}, [&] { return quendalith::CopyComponentUpdate(source); });
}

Schema_Object* Schema_GetGenericDataObject(Schema_GenericData* data) {
  return GuardExport(Returns<Schema_Object*>{nullptr}, [&] { return RootValueObject(data); });
}
Schema_Object* Schema_GetComponentDataFields(Schema_ComponentData* data) {
  return GuardExport(Returns<Schema_Object*>{nullptr}, [&] { return RootValueObject(data); });
}
Schema_Object* Schema_GetCommandRequestObject(Schema_CommandRequest* request) {
  return GuardExport(Returns<Schema_Object*>{nullptr}, [&] { return RootValueObject(request); });
}
Schema_Object* Schema_GetCommandResponseObject(Schema_CommandResponse* response) {
  return GuardExport(Returns<Schema_Object*>{nullptr}, [&] { return RootValueObject(response); });
}
// This is not the update's root object, which holds the cleared list in its field 1. A field 1
// written here is ordinary data and leaves the cleared ids alone.
Schema_Object* Schema_GetComponentUpdateFields(Schema_ComponentUpdate* update) {
  return GuardExport(Returns<Schema_Object*>{nullptr}, [&] { return update->fields; });
}
Schema_Object* Schema_GetComponentUpdateEvents(Schema_ComponentUpdate* update) {
  return GuardExport(Returns<Schema_Object*>{nullptr}, [&] { return update->events; });
}

// update->fields is read while the guard's arguments are built, before the lambda runs, so update
// must be a live handle. If the list cannot take the id, the set drops it again only when this
// call inserted it; an id added earlier stays in both.
void Schema_AddComponentUpdateClearedField(Schema_ComponentUpdate* update, uint32_t field_id) {
  GuardExport(FailsOn<void>(update->fields), [&] { quendalith::AddClearedField(update, field_id); });
}
void Schema_ClearComponentUpdateClearedFields(Schema_ComponentUpdate* update) {
  GuardExport(FailsOn<void>(update->fields), [&] { quendalith::ClearClearedFields(update); });
}
uint8_t Schema_IsComponentUpdateFieldCleared(const Schema_ComponentUpdate* update, uint32_t field_id) {
  return GuardExport(FailsOn<uint8_t>(update->fields), [&] { return quendalith::IsFieldCleared(update, field_id) ? 1 : 0; });
}
// Counts list entries, not distinct ids: after adding 5, 7, 5 it gives 3, though the set holds
// two.
uint32_t Schema_GetComponentUpdateClearedFieldCount(const Schema_ComponentUpdate* update) {
  return GuardExport(FailsOn<uint32_t>(update->fields), [&] { return quendalith::ClearedFieldCount(update); });
}
// Positions start at 0 and follow the order of adding, so for 5, 7, 5 index 2 gives 5 again.
uint32_t Schema_IndexComponentUpdateClearedField(const Schema_ComponentUpdate* update,
                                                 uint32_t index) {
  return GuardExport(FailsOn<uint32_t>(update->fields), [&] { return quendalith::IndexClearedField(update, index); });
}
// No capacity is passed, so field_ids needs room for as many values as the count function reports,
// repeats included.
void Schema_GetComponentUpdateClearedFieldList(const Schema_ComponentUpdate* update,
                                               uint32_t* field_ids) {
  GuardExport(FailsOn<void>(update->fields), [&] { quendalith::GetClearedFieldList(update, field_ids); });
}

// The Result is reduced to 1 or 0 and its message is dropped. The guard's failure value is 0 too,
// so a caller cannot tell the two kinds of failure apart.
uint8_t Schema_ApplyComponentUpdateToData(const Schema_ComponentUpdate* update,
                                          Schema_ComponentData* data) {
  return GuardExport(Returns<uint8_t>{0}, [&] { return quendalith::ApplyComponentUpdateToData(update, data).ok() ? 1 : 0; });
}
// Unlike the update in the call above, from is not const, so the merge is free to change it.
uint8_t Schema_MergeComponentUpdateIntoUpdate(Schema_ComponentUpdate* from,
                                              Schema_ComponentUpdate* into) {
  return GuardExport(Returns<uint8_t>{0}, [&] { return quendalith::MergeComponentUpdateIntoUpdate(from, into).ok() ? 1 : 0; });
}

}  // namespace worker::c
