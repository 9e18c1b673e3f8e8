/*
 * Holds what the input and output snapshot streams share: a lookup over copied vtables, the
 * conversion of a stream's state to the exported struct, and the parameter checks. A failed
 * parameter check yields code 1, which ends the stream, while an unknown component yields code 2
 * and costs one entity.
 */
#include "json_snapshot/snapshot_stream.h"

#include "foundations/isprintf.h"
#include "schema/bundle_handle.h"

namespace quendalith {

using worker::c::Worker_ComponentVtable;

ComponentVtableTable::ComponentVtableTable(const Worker_ComponentVtable* vtables,
                                           std::uint32_t count,
                                           const Worker_ComponentVtable* default_vtable) {
  // A count without an array is refused by Create (CheckVtables); the table
  // stays empty rather than read through null.
  if (vtables != nullptr) {
    for (std::uint32_t i = 0; i < count; ++i) {
      // An entry already present is left as it is, so of two records for component 1000 the
      // earlier one stays.
      vtables_.try_emplace(vtables[i].component_id, vtables[i]);
    }
  }
  // Inserted after the array, so a record with id 0 there takes precedence over the default.
  if (default_vtable != nullptr) vtables_.try_emplace(0, *default_vtable);
}

const Worker_ComponentVtable* ComponentVtableTable::Find(std::uint32_t component_id) const {
  auto it = vtables_.find(component_id);
  // Id 0 holds the default, so an unlisted id gives null when that entry is absent.
  if (it == vtables_.end()) it = vtables_.find(0);
  return it == vtables_.end() ? nullptr : &it->second;
}

worker::c::Worker_SnapshotState ToPublicState(const SnapshotState& state) {
  worker::c::Worker_SnapshotState out{};
  out.state_code = static_cast<std::uint8_t>(state.code);
  // The text is borrowed from `state` and is valid until its message changes or it is destroyed.
  out.message = state.message ? state.message->c_str()
                : state.code == SnapshotStateCode::kBad ? kSnapshotOutOfMemory
                                                         : nullptr;
  return out;
}

SnapshotResult<> CheckVtables(const worker::c::Worker_SnapshotParameters& parameters) {
  // A null array with a count of zero passes.
  if (parameters.component_vtable_count != 0 && parameters.component_vtables == nullptr) {
    return BadSnapshot(qsl::isprintf("component_vtable_count is %u but component_vtables is null",
                                     parameters.component_vtable_count));
  }
  return {};
}

SnapshotResult<const schema::Bundle*> JsonSnapshotBundle(
    const worker::c::Worker_SnapshotParameters& parameters) {
  if (parameters.schema_bundle == nullptr) return BadSnapshot("Schema bundle is missing.");
  const schema::Bundle* bundle = parameters.schema_bundle->bundle();
  if (bundle == nullptr) return BadSnapshot("Schema bundle is invalid.");
  return bundle;
}

SnapshotError UnknownComponentError(std::uint32_t component_id, std::int64_t entity_id) {
  return InvalidSnapshotData(qsl::isprintf("Encountered unknown component ID %u in entity %ld.",
                                           component_id, static_cast<long>(entity_id)));
}

}  // namespace quendalith
