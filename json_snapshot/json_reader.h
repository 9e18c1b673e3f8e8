// The JSON form of schema values back into schema objects, guided by the
// checked definitions of a loaded bundle. The reader only appends to its
// target; it records every error with the path of the value at fault, goes
// on past faults, and returns false when it recorded one.
#ifndef QUENDALITH_JSON_SNAPSHOT_JSON_READER_H_
#define QUENDALITH_JSON_SNAPSHOT_JSON_READER_H_

#include <cstdint>
#include <optional>
#include <string_view>

#include "foundations/function.h"
#include "foundations/result.h"
#include "json_snapshot/json_context.h"
#include "json_snapshot/json_tape.h"
#include "quendalith/c_schema.h"
#include "schema/schema_model.h"

namespace quendalith::schema {

using worker::c::Schema_ComponentUpdate;
using worker::c::Schema_Object;

// Gives the object into which the component with this id is read.
using AddComponent = qsl::function<Schema_Object*(std::uint32_t component_id)>;

bool ReadObjectFromJson(JsonReadContext& context, const SchemaPathNode& path,
                        const TypeDefinition& type, const Json& value, Schema_Object* target);
bool ReadComponentDataFromJson(JsonReadContext& context, const SchemaPathNode& path,
                               const ComponentDefinition& component, const Json& value,
                               Schema_Object* target);
bool ReadComponentUpdateFromJson(JsonReadContext& context, const SchemaPathNode& path,
                                 const ComponentDefinition& component, const Json& value,
                                 Schema_ComponentUpdate* target);
// Sets entity_id only when an "__entity_id" member is read successfully.
bool ReadEntityFromJson(JsonReadContext& context, const SchemaPathNode& path, const Json& value,
                        const AddComponent& add_component,
                        std::optional<std::int64_t>& entity_id);

// The same over the root value of a parsed tape (json_tape.h); the path is
// the root.
bool ReadObjectFromTape(JsonReadContext& context, const TypeDefinition& type, const JsonTape& tape,
                        Schema_Object* target);
bool ReadComponentDataFromTape(JsonReadContext& context, const ComponentDefinition& component,
                               const JsonTape& tape, Schema_Object* target);
bool ReadComponentUpdateFromTape(JsonReadContext& context, const ComponentDefinition& component,
                                 const JsonTape& tape, Schema_ComponentUpdate* target);
bool ReadEntityFromTape(JsonReadContext& context, const JsonTape& tape,
                        const AddComponent& add_component,
                        std::optional<std::int64_t>& entity_id);

// A whole decimal text in [1, 2^63-1]; anything after the digits is refused.
[[nodiscard]] Result<std::int64_t> ReadEntityId(std::string_view text);

}  // namespace quendalith::schema

#endif  // QUENDALITH_JSON_SNAPSHOT_JSON_READER_H_
