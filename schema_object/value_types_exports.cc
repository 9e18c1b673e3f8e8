// Exported value-type functions: each converts its arguments and calls one
// operation of schema_object/value_types.h or component_conversion.h.
#include "quendalith/c_schema.h"
#include "schema_object/component_conversion.h"
#include "schema_object/value_types.h"

namespace worker::c {

using quendalith::CopyRootValue;
using quendalith::CreateRootValue;
using quendalith::DestroyRootValue;
using quendalith::RootValueObject;

Schema_GenericData* Schema_CreateGenericData(void) {
  return CreateRootValue<Schema_GenericData>();
}
Schema_ComponentData* Schema_CreateComponentData(void) {
  return CreateRootValue<Schema_ComponentData>();
}
Schema_CommandRequest* Schema_CreateCommandRequest(void) {
  return CreateRootValue<Schema_CommandRequest>();
}
Schema_CommandResponse* Schema_CreateCommandResponse(void) {
  return CreateRootValue<Schema_CommandResponse>();
}
Schema_ComponentUpdate* Schema_CreateComponentUpdate(void) {
  return quendalith::CreateComponentUpdate();
}

void Schema_DestroyGenericData(Schema_GenericData* data) { DestroyRootValue(data); }
void Schema_DestroyComponentData(Schema_ComponentData* data) { DestroyRootValue(data); }
void Schema_DestroyCommandRequest(Schema_CommandRequest* request) { DestroyRootValue(request); }
void Schema_DestroyCommandResponse(Schema_CommandResponse* response) {
  DestroyRootValue(response);
}
void Schema_DestroyComponentUpdate(Schema_ComponentUpdate* update) {
  quendalith::DestroyComponentUpdate(update);
}

Schema_GenericData* Schema_CopyGenericData(const Schema_GenericData* source) {
  return CopyRootValue(source);
}
Schema_ComponentData* Schema_CopyComponentData(const Schema_ComponentData* source) {
  return CopyRootValue(source);
}
Schema_CommandRequest* Schema_CopyCommandRequest(const Schema_CommandRequest* source) {
  return CopyRootValue(source);
}
Schema_CommandResponse* Schema_CopyCommandResponse(const Schema_CommandResponse* source) {
  return CopyRootValue(source);
}
Schema_ComponentUpdate* Schema_CopyComponentUpdate(const Schema_ComponentUpdate* source) {
  return quendalith::CopyComponentUpdate(source);
}

Schema_Object* Schema_GetGenericDataObject(Schema_GenericData* data) {
  return RootValueObject(data);
}
Schema_Object* Schema_GetComponentDataFields(Schema_ComponentData* data) {
  return RootValueObject(data);
}
Schema_Object* Schema_GetCommandRequestObject(Schema_CommandRequest* request) {
  return RootValueObject(request);
}
Schema_Object* Schema_GetCommandResponseObject(Schema_CommandResponse* response) {
  return RootValueObject(response);
}
Schema_Object* Schema_GetComponentUpdateFields(Schema_ComponentUpdate* update) {
  return update->fields;
}
Schema_Object* Schema_GetComponentUpdateEvents(Schema_ComponentUpdate* update) {
  return update->events;
}

void Schema_AddComponentUpdateClearedField(Schema_ComponentUpdate* update, uint32_t field_id) {
  quendalith::AddClearedField(update, field_id);
}
void Schema_ClearComponentUpdateClearedFields(Schema_ComponentUpdate* update) {
  quendalith::ClearClearedFields(update);
}
uint8_t Schema_IsComponentUpdateFieldCleared(const Schema_ComponentUpdate* update, uint32_t field_id) {
  return quendalith::IsFieldCleared(update, field_id) ? 1 : 0;
}
uint32_t Schema_GetComponentUpdateClearedFieldCount(const Schema_ComponentUpdate* update) {
  return quendalith::ClearedFieldCount(update);
}
uint32_t Schema_IndexComponentUpdateClearedField(const Schema_ComponentUpdate* update,
                                                 uint32_t index) {
  return quendalith::IndexClearedField(update, index);
}
void Schema_GetComponentUpdateClearedFieldList(const Schema_ComponentUpdate* update,
                                               uint32_t* field_ids) {
  quendalith::GetClearedFieldList(update, field_ids);
}

uint8_t Schema_ApplyComponentUpdateToData(const Schema_ComponentUpdate* update,
                                          Schema_ComponentData* data) {
  return quendalith::ApplyComponentUpdateToData(update, data).ok() ? 1 : 0;
}
uint8_t Schema_MergeComponentUpdateIntoUpdate(Schema_ComponentUpdate* from,
                                              Schema_ComponentUpdate* into) {
  return quendalith::MergeComponentUpdateIntoUpdate(from, into).ok() ? 1 : 0;
}

}  // namespace worker::c
