// Schema values to their JSON form, guided by the checked definitions of a
// loaded bundle. Every entry point replaces `out` with what it writes,
// records each error and warning with the path of the value at fault, goes
// on past faults, and returns false when it recorded an error.
#ifndef QUENDALITH_JSON_SNAPSHOT_JSON_WRITER_H_
#define QUENDALITH_JSON_SNAPSHOT_JSON_WRITER_H_

#include <cstdint>
#include <optional>

#include "foundations/function.h"
#include "json_snapshot/json_context.h"
#include "quendalith/c_schema.h"
#include "schema/schema_model.h"

namespace quendalith::schema {

using worker::c::Schema_ComponentUpdate;
using worker::c::Schema_Object;

// Yields the next component's fields and stores its id, or null at the end.
using NextComponent = qsl::function<Schema_Object*(std::uint32_t& component_id)>;

bool WriteObjectToJson(JsonWriteContext& context, const SchemaPathNode& path,
                       const TypeDefinition& type, Schema_Object* object, Json& out);
bool WriteComponentDataToJson(JsonWriteContext& context, const SchemaPathNode& path,
                              const ComponentDefinition& component, Schema_Object* fields,
                              Json& out);
bool WriteComponentUpdateToJson(JsonWriteContext& context, const SchemaPathNode& path,
                                const ComponentDefinition& component,
                                Schema_ComponentUpdate* update, Json& out);
bool WriteEntityToJson(JsonWriteContext& context, const SchemaPathNode& path,
                       std::optional<std::int64_t> entity_id, const NextComponent& next_component,
                       Json& out);

// How many values the (single, not array) field holds in the object.
std::uint32_t GetFieldCount(const FieldDefinition& field, Schema_Object* object);

}  // namespace quendalith::schema

#endif  // QUENDALITH_JSON_SNAPSHOT_JSON_WRITER_H_
