// Whole-component operations on field lists (schema_object/component_fields.h):
// converting component data into an update against the component's schema
// fields, applying an update to data, and merging one update into another.
//
// Each operation either succeeds completely or leaves its arguments' values
// as they were (their arenas may grow by scratch objects and buffers).
#ifndef QUENDALITH_SCHEMA_OBJECT_COMPONENT_CONVERSION_H_
#define QUENDALITH_SCHEMA_OBJECT_COMPONENT_CONVERSION_H_

#include <cstdint>
#include <span>

#include "foundations/result.h"
#include "schema_object/value_types.h"

namespace quendalith {

// The value a singular field takes when the data lacks it, by schema type.
enum class FieldDefault : std::uint8_t {
  kNone,  // no default known: the field is cleared instead
  kEnum,
  kObject,  // user types and Entity: an empty object
  kDouble,
  kFloat,
  kInt32,
  kInt64,
  kUint32,
  kUint64,
  kSint32,
  kSint64,
  kFixed32,
  kFixed64,
  kSfixed32,
  kSfixed64,
  kBool,
  kBytes,  // strings and bytes: empty
  kEntityId,
};

// What the conversion needs of one schema field.
struct ConversionField {
  std::uint32_t field_id = 0;
  // Option, list and map fields are cleared when absent; singular fields
  // take their default.
  bool singular = true;
  FieldDefault default_value = FieldDefault::kNone;
};

enum class ConversionFailure : std::uint8_t {
  kExtractFields,  // a field of the data could not be serialised
  kOutOfMemory,
};

// A new update that sets every field of `schema_fields` (in their order):
// to the data's values when the data has the id (matched by id, whatever the
// order of the list), else to the default, or clears it. Data fields the
// list does not name are dropped. On success the data's fields object is
// emptied (its values now live in the update); on failure the data is
// unchanged. The extraction error reads "Failed to extract fields from data:
// " and the cause.
[[nodiscard]] Result<worker::c::Schema_ComponentUpdate*, ConversionFailure>
ConvertComponentDataIntoUpdate(worker::c::Schema_ComponentData* data,
                               std::span<const ConversionField> schema_fields);

// Replaces, in the data, every field the update sets by the update's values
// and removes every field it clears (and does not set); events are not
// applied. The result is built aside and takes the data's place only when
// every field merged: on failure the data's values are unchanged and the
// error carries the cause (for a parse failure, the root's error text).
[[nodiscard]] Result<> ApplyComponentUpdateToData(const worker::c::Schema_ComponentUpdate* update,
                                                  worker::c::Schema_ComponentData* data);

// Folds `from` into `into`: ids that `from` sets or clears take its values
// or clearing, other ids keep `into`'s; events keep `into`'s first, then
// `from`'s. On success `from`'s fields and events objects are emptied (its
// cleared ids stay) and `into` holds a new root. On failure (a field of 2 GiB
// or more, out of memory) both are unchanged.
[[nodiscard]] Result<> MergeComponentUpdateIntoUpdate(worker::c::Schema_ComponentUpdate* from,
                                                      worker::c::Schema_ComponentUpdate* into);

}  // namespace quendalith

#endif  // QUENDALITH_SCHEMA_OBJECT_COMPONENT_CONVERSION_H_
