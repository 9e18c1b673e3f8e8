#include "json_snapshot/json_snapshot_file.h"

#include <cstdio>
#include <new>

#include "foundations/isprintf.h"
#include "json_snapshot/json_reader.h"
#include "json_snapshot/json_writer.h"

namespace quendalith {
namespace {

using schema::ErrorList;
using schema::Json;
using schema::SchemaPathNode;

}  // namespace

bool JsonSnapshotReader::HasNext() {
  if (input_.eof()) return false;
  input_ >> std::ws;
  return input_.peek() != std::istream::traits_type::eof();
}

SnapshotResult<SnapshotEntityData> JsonSnapshotReader::ReadEntity() {
  Json value;
  try {
    // Not strict: the parse ends with the first whole value and leaves the
    // rest in the stream; it clears every flag but end-of-file.
    input_ >> value;
  } catch (const Json::exception& e) {
    return InvalidSnapshotData(qsl::string("Failed to parse JSON entity. Error: ") + e.what());
  }
  ErrorList errors;
  schema::JsonReadContext context{&bundle_, &errors};
  SnapshotEntityData data;
  auto add_component = [&data](std::uint32_t component_id) -> worker::c::Schema_Object* {
    worker::c::Schema_ComponentData* component = worker::c::Schema_CreateComponentData();
    // Out of memory: the stream's boundary turns it into a bad stream.
    if (component == nullptr) throw std::bad_alloc();
    data.components.emplace_back(component_id, OwnedComponentData(component));
    return worker::c::Schema_GetComponentDataFields(component);
  };
  std::optional<std::int64_t> entity_id;
  if (!schema::ReadEntityFromJson(context, SchemaPathNode(), value, add_component, entity_id)) {
    return InvalidSnapshotData("Entity contains invalid JSON. Errors:\n" + errors.Str());
  }
  if (!entity_id) return InvalidSnapshotData("Entity does not have an entity ID.");
  data.entity_id = *entity_id;
  return data;
}

SnapshotResult<> JsonSnapshotWriter::WriteEntity(std::int64_t entity_id,
                                                 qsl::vector<ComponentDataHandle> handles) {
  // A handle without schema data and no way to make it is never read.
  for (ComponentDataHandle& handle : handles) {
    if (handle.EnsureSerialized() == nullptr) {
      return InvalidSnapshotData(qsl::isprintf("Failed to serialize component %u in entity %ld.",
                                               handle.metadata().component_id,
                                               static_cast<long>(entity_id)));
    }
  }
  ErrorList warnings;
  ErrorList errors;
  schema::JsonWriteContext context{&bundle_, &warnings, &errors};
  std::size_t position = 0;
  auto next_component = [&handles, &position](std::uint32_t& component_id) {
    if (position == handles.size()) return static_cast<worker::c::Schema_Object*>(nullptr);
    ComponentDataHandle& handle = handles[position++];
    component_id = handle.metadata().component_id;
    return worker::c::Schema_GetComponentDataFields(handle.schema());
  };
  Json value;
  const bool converted =
      schema::WriteEntityToJson(context, SchemaPathNode(), entity_id, next_component, value);
  if (!warnings.Empty()) last_warning_ = warnings.Str();
  if (!converted) return InvalidSnapshotData("Entity can't be saved to JSON. Errors:\n" + errors.Str());
  Json::string_t text;
  try {
    text = indent_ ? value.dump(2) : value.dump();
  } catch (const Json::exception& e) {
    return InvalidSnapshotData(qsl::string("Entity can't be saved to JSON: ") + e.what());
  }
  output_.write(text.data(), static_cast<std::streamsize>(text.size()));
  output_.put(output_.widen('\n'));
  output_.flush();
  // A full disk must not pass as a saved entity.
  if (!output_.good()) {
    return BadSnapshot(qsl::isprintf("Could not write entity %ld to the snapshot file.",
                                     static_cast<long>(entity_id)));
  }
  return {};
}

}  // namespace quendalith
