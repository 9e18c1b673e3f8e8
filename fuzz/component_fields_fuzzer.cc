// Field runs as the op pipeline receives them from a peer: arbitrary bytes
// per field id, cleared ids and events, rebuilt into an update, then split,
// applied and merged again. Rebuilding what a split gives must reproduce the
// same fields, cleared ids and events.
//
// Input: repeated records of [flags: 1 byte][field id: 2 bytes LE]
// [length: 1 byte][length bytes]; flags bit 0 puts the record among the
// events, bit 1 makes a field record cleared (its bytes are skipped).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "schema_object/component_conversion.h"
#include "schema_object/component_fields.h"
#include "schema_object/testing/value.h"

namespace {

using quendalith::qsl::vector;
using quendalith::shunt::Field;
using worker::c::Schema_ComponentUpdate;

std::vector<std::uint8_t> Bytes(const Pbio_Object* object) {
  const std::uint32_t length = Pbio_GetWriteBufferLength(object);
  std::vector<std::uint8_t> out(length);
  if (!Pbio_WriteToBuffer(object, out.data(), length)) std::abort();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vector<Field> fields, events;
  std::size_t at = 0;
  while (at + 4 <= size) {
    const std::uint8_t flags = data[at];
    const std::uint32_t id = data[at + 1] | (std::uint32_t{data[at + 2]} << 8);
    std::size_t length = data[at + 3];
    at += 4;
    if (length > size - at) length = size - at;
    Field field;
    field.field_id = id;
    if (!(flags & 2) || (flags & 1)) {
      field.data.AddOwned(
          quendalith::FlexibleSequence<std::uint8_t>::storage_t(data + at, data + at + length));
    }
    at += length;
    ((flags & 1) ? events : fields).push_back(std::move(field));
  }

  bool complete = false;
  Schema_ComponentUpdate update = quendalith::ComponentUpdateFromShunt(fields, events, &complete);
  if (!update.valid()) return 0;

  vector<Field> split_fields, split_events;
  if (!quendalith::ComponentUpdateToShunt(update, split_fields, split_events).ok()) std::abort();
  bool again_complete = false;
  Schema_ComponentUpdate again =
      quendalith::ComponentUpdateFromShunt(split_fields, split_events, &again_complete);
  if (!again_complete) std::abort();  // our own splits always parse
  if (Bytes(again.fields) != Bytes(update.fields)) std::abort();
  if (Bytes(again.events) != Bytes(update.events)) std::abort();
  for (std::uint32_t id : quendalith::testing_support::ClearedList(&again)) {
    if (!quendalith::IsFieldCleared(&update, id)) std::abort();
  }

  auto* component = quendalith::CreateRootValue<worker::c::Schema_ComponentData>();
  if (component != nullptr) {
    if (!quendalith::ApplyComponentUpdateToData(&update, component).ok()) std::abort();
    // Applied to empty data, the update's fields are the data's.
    if (Bytes(quendalith::RootValueObject(component)) != Bytes(update.fields)) std::abort();
    quendalith::DestroyRootValue(component);
  }
  // Every id the copy sets or clears overrides the same id in the original,
  // so the merged fields are the original's.
  const std::vector<std::uint8_t> original_fields = Bytes(update.fields);
  if (!quendalith::MergeComponentUpdateIntoUpdate(&again, &update).ok()) std::abort();
  if (Pbio_GetUniqueFieldIdCount(again.fields) != 0) std::abort();
  if (Bytes(update.fields) != original_fields) std::abort();
  return 0;
}
