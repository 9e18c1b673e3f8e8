/*
 * Converts between an object's records and lists holding one serialised run per field id.
 * Splitting copies one id at a time into a scratch object and serialises that alone; an update
 * split then appends entries without data for cleared ids. Joining goes the other way, recording
 * cleared ids first and then parsing each run into a new update. Splitting stops at the first
 * error, while joining carries on and reports through a flag.
 */
#include "schema_object/component_fields.h"

#include <algorithm>
#include <utility>

namespace quendalith {
namespace {

constexpr std::uint32_t kTwoGiB = 0x80000000u;

// Whether the first `count` entries (sorted by id) hold that id.
bool HasField(const shunt::Field* fields, std::size_t count, std::uint32_t field_id) {
  const shunt::Field* end = fields + count;
  // Finds the first entry whose id is not below the wanted one: with ids 1, 4, 9 and a search for
  // 5 it stops at 9, so the equality test fails.
  const shunt::Field* it = std::lower_bound(
      fields, end, field_id,
      [](const shunt::Field& f, std::uint32_t id) { return f.field_id < id; });
  return it != end && it->field_id == field_id;
}

}  // namespace

namespace shunt {

Result<> ComponentDataToFields(Pbio_Object* object, qsl::vector<Field>& fields) {
  fields.clear();
  const std::uint32_t id_count = Pbio_GetUniqueFieldIdCount(object);
  if (id_count == 0) return {};
  qsl::vector<std::uint32_t> ids(id_count);
  Pbio_GetUniqueFieldIds(object, ids.data());
  fields.reserve(id_count);

  // One scratch object per call, refilled with each field's records (shared,
  // not copied) so that each field is serialised on its own.
  Pbio_Object* scratch = Pbio_AllocateObject(object);
  if (scratch == nullptr) {
    return MakeError("failed to extract fields out of component data: out of memory");
  }
  std::uint64_t position = 0;  // records are sorted, so ids come in record order
  for (const std::uint32_t id : ids) {
    std::uint64_t records = 0;
    // Counts this id's records: for record ids 1, 1, 3 it gives 2 and then 1, in a single pass
    // over the object.
    while (position < object->count && object->records[position].field_id == id) {
      ++records;
      ++position;
    }
    // Without this, the previous field's records would be serialised again under this id.
    Pbio_Clear(scratch);
    Pbio_ShallowCopyField(object, scratch, id);
    // The copy's result shows only in the record count, so a shortfall is taken as exhausted
    // memory.
    if (scratch->count != records) {
      return MakeError("failed to extract fields out of component data: out of memory");
    }
    const std::uint32_t length = Pbio_GetWriteBufferLength(scratch);
    if (length >= kTwoGiB) {
      return MakeError(
          "failed to extract fields out of component data: serialized length of a field exceeds "
          "the 2GiB maximum");
    }
    FlexibleSequence<std::uint8_t>::storage_t bytes(length);
    if (!Pbio_WriteToBuffer(scratch, bytes.data(), length)) {
      return MakeError("failed to extract fields out of component data: serialization failed");
    }
    // Appended only once serialisation has succeeded, so an error never leaves a half-filled
    // entry.
    Field& field = fields.emplace_back();
    field.field_id = id;
    field.data.AddOwned(std::move(bytes));
  }
  return {};
}

Result<> ComponentDataToFields(pbio::lib::PbioProtoBase object, qsl::vector<Field>& fields) {
  if (object.IsEmptyDefault()) {
    fields.clear();
    return {};
  }
  return ComponentDataToFields(object.GetPbioObject(), fields);
}

}  // namespace shunt

Result<> ComponentUpdateToShunt(const worker::c::Schema_ComponentUpdate& update,
                                qsl::vector<shunt::Field>& fields,
                                qsl::vector<shunt::Field>& events) {
  // Emptied first so that a failure in the fields split does not leave events from an earlier
  // call.
  events.clear();
  if (auto split = shunt::ComponentDataToFields(update.fields, fields); !split.ok()) return split;
  // Fixed before the loop appends: with set ids 2, 5 and cleared ids 5, 1, the 5 is skipped and
  // the list becomes 2, 5, 1.
  const std::size_t set_fields = fields.size();
  for (const std::uint32_t id : update.cleared) {
    // Only the entries split from the fields object are sorted.
    if (HasField(fields.data(), set_fields, id)) continue;
    shunt::Field& cleared = fields.emplace_back();
    cleared.field_id = id;
  }
  return shunt::ComponentDataToFields(update.events, events);
}

bool MergeFieldInto(const shunt::Field& field, Pbio_Object* object) {
  const std::size_t length = field.data.size();
  // Must precede the cast, which would turn a length of 4 GiB + 1 into 1.
  if (length >= kTwoGiB) return false;
  const auto length32 = static_cast<std::uint32_t>(length);
  std::uint8_t* run = Pbio_AllocateBuffer(object, length32);
  if (run == nullptr && length32 > 0) return false;
  field.data.CopyTo(run);
  return Pbio_MergeFromBuffer(object, run, length32) != 0;
}

worker::c::Schema_ComponentUpdate ComponentUpdateFromShunt(qsl::vector<shunt::Field>& fields,
                                                           qsl::vector<shunt::Field>& events,
                                                           bool* complete) {
  worker::c::Schema_ComponentUpdate update;
  if (complete != nullptr) *complete = false;
  if (!update.valid()) return update;
  for (const shunt::Field& field : fields) {
    if (field.is_cleared()) AddClearedField(&update, field.field_id);
  }
  // Failed merges stay on the new root's error text, as documented.
  bool merged = true;
  if (update.cleared.size() < fields.size()) {
    for (const shunt::Field& field : fields) {
      // The merge stands left of && so that it still runs after an earlier failure.
      if (!field.is_cleared()) merged = MergeFieldInto(field, update.fields) && merged;
    }
  }
  for (const shunt::Field& event : events) merged = MergeFieldInto(event, update.events) && merged;
  // A new root has no error text until something in it fails.
  if (complete != nullptr) {
    *complete = merged && Pbio_GetError(Pbio_GetRootObject(update.root.get())) == nullptr;
  }
  return update;
}

}  // namespace quendalith
