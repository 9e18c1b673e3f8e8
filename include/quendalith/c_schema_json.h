/* Schema values to JSON text and back, by the types of a loaded schema
 * bundle.
 *
 * Failure convention: null (0 for Schema_Json_LoadObject) and the calling
 * thread's error text (Schema_Json_GetLastError). No call throws; memory
 * running out gives that failure with the text "Out of memory.".
 *
 * Ownership: a Dump function returns a Schema_Json handle owned by the
 * caller and freed by Schema_Json_Destroy (which accepts null); its text,
 * from Schema_Json_GetJsonString, lives as long as the handle. The Load
 * functions other than Schema_Json_LoadObject return a new value owned by
 * the caller and freed by the matching Schema_Destroy... function of
 * c_schema.h. Schema_Json_LoadObject appends to the caller's object. Schema
 * values and the bundle are only read by the Dump functions.
 *
 * Errors: every Dump and Load call first clears the calling thread's last
 * error and last warning. A failure returns null (0 for
 * Schema_Json_LoadObject) and sets the error; a Dump may set a warning also
 * when it succeeds. Both texts, from Schema_Json_GetLastError and
 * Schema_Json_GetLastWarning (null when absent), belong to the thread and
 * stay valid until its next Dump or Load call or its end. A failed
 * Schema_Json_LoadObject may leave the fields it had read in the object.
 *
 * Checks: every Dump and Load function checks its bundle (null or failed to
 * load), names, texts and values for null or empty, the component id and
 * the command index (1 is the first command). Schema_Json_GetJsonString
 * needs a handle.
 *
 * Threads: no locks; a bundle may serve many threads at once, a schema
 * value is used by one thread at a time. */
#ifndef QUENDALITH_C_SCHEMA_JSON_H
#define QUENDALITH_C_SCHEMA_JSON_H

#include <stdint.h>

#include "c_export.h"
#include "c_schema.h"

QUENDALITH_BEGIN_C_API

typedef struct Schema_Json Schema_Json;

QUENDALITH_API Schema_Json* Schema_Json_DumpObject(const Schema_Bundle* bundle,
                                                   const char* qualified_type_name,
                                                   Schema_Object* object);
QUENDALITH_API Schema_Json* Schema_Json_DumpComponentData(const Schema_Bundle* bundle,
                                                          uint32_t component_id,
                                                          Schema_ComponentData* data);
QUENDALITH_API Schema_Json* Schema_Json_DumpComponentUpdate(const Schema_Bundle* bundle,
                                                            uint32_t component_id,
                                                            Schema_ComponentUpdate* update);
QUENDALITH_API Schema_Json* Schema_Json_DumpCommandRequest(const Schema_Bundle* bundle,
                                                           uint32_t component_id,
                                                           uint32_t command_index,
                                                           Schema_CommandRequest* request);
QUENDALITH_API Schema_Json* Schema_Json_DumpCommandResponse(const Schema_Bundle* bundle,
                                                            uint32_t component_id,
                                                            uint32_t command_index,
                                                            Schema_CommandResponse* response);

QUENDALITH_API uint8_t Schema_Json_LoadObject(const Schema_Bundle* bundle,
                                              const char* qualified_type_name,
                                              const char* json_string, Schema_Object* object);
QUENDALITH_API Schema_ComponentData* Schema_Json_LoadComponentData(const Schema_Bundle* bundle,
                                                                   uint32_t component_id,
                                                                   const char* json_string);
QUENDALITH_API Schema_ComponentUpdate* Schema_Json_LoadComponentUpdate(
    const Schema_Bundle* bundle, uint32_t component_id, const char* json_string);
QUENDALITH_API Schema_CommandRequest* Schema_Json_LoadCommandRequest(const Schema_Bundle* bundle,
                                                                     uint32_t component_id,
                                                                     uint32_t command_index,
                                                                     const char* json_string);
QUENDALITH_API Schema_CommandResponse* Schema_Json_LoadCommandResponse(
    const Schema_Bundle* bundle, uint32_t component_id, uint32_t command_index,
    const char* json_string);

QUENDALITH_API const char* Schema_Json_GetJsonString(const Schema_Json* json);
QUENDALITH_API void Schema_Json_Destroy(Schema_Json* json);

QUENDALITH_API const char* Schema_Json_GetLastWarning(void);
QUENDALITH_API const char* Schema_Json_GetLastError(void);

QUENDALITH_END_C_API

#endif /* QUENDALITH_C_SCHEMA_JSON_H */
