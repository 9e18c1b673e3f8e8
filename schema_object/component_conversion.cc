#include "schema_object/component_conversion.h"

#include <algorithm>
#include <new>
#include <utility>

#include "foundations/isprintf.h"
#include "schema_object/component_fields.h"

namespace quendalith {
namespace {

using worker::c::Schema_ComponentData;
using worker::c::Schema_ComponentUpdate;
using FieldList = qsl::vector<shunt::Field>;

// A valid pointer for zero-length bytes values.
constexpr std::uint8_t kNoBytes[1] = {0};

void AddDefault(Pbio_Object* object, std::uint32_t id, FieldDefault value) {
  switch (value) {
    case FieldDefault::kNone: break;
    case FieldDefault::kEnum: Pbio_AddUint32(object, id, 0); break;
    case FieldDefault::kObject: (void)Pbio_AddNewObject(object, id); break;
    case FieldDefault::kDouble: Pbio_AddDouble(object, id, 0.0); break;
    case FieldDefault::kFloat: Pbio_AddFloat(object, id, 0.0f); break;
    case FieldDefault::kInt32: Pbio_AddInt32(object, id, 0); break;
    case FieldDefault::kInt64: Pbio_AddInt64(object, id, 0); break;
    case FieldDefault::kUint32: Pbio_AddUint32(object, id, 0); break;
    case FieldDefault::kUint64: Pbio_AddUint64(object, id, 0); break;
    case FieldDefault::kSint32: Pbio_AddSint32(object, id, 0); break;
    case FieldDefault::kSint64: Pbio_AddSint64(object, id, 0); break;
    case FieldDefault::kFixed32: Pbio_AddFixed32(object, id, 0); break;
    case FieldDefault::kFixed64: Pbio_AddFixed64(object, id, 0); break;
    case FieldDefault::kSfixed32: Pbio_AddSfixed32(object, id, 0); break;
    case FieldDefault::kSfixed64: Pbio_AddSfixed64(object, id, 0); break;
    case FieldDefault::kBool: Pbio_AddBool(object, id, 0); break;
    case FieldDefault::kBytes: Pbio_AddBytes(object, id, kNoBytes, 0); break;
    case FieldDefault::kEntityId: Pbio_AddInt64(object, id, 0); break;
  }
}

// The entry for an absent singular field: its default's wire bytes, or no
// segment (cleared) when the default serialises to nothing.
Result<shunt::Field, ConversionFailure> DefaultField(Pbio_Object* scratch,
                                                     const ConversionField& schema_field) {
  shunt::Field field;
  field.field_id = schema_field.field_id;
  // No value can be written under an id the wire cannot encode (0, or above
  // the largest): cleared, rather than a refused add.
  if (schema_field.field_id == 0 || schema_field.field_id > ::pbio::kMaxFieldId) return field;
  Pbio_Clear(scratch);
  AddDefault(scratch, schema_field.field_id, schema_field.default_value);
  // A refused add leaves the scratch empty; a missing default would
  // silently turn into a cleared field. The root's text says why.
  if (schema_field.default_value != FieldDefault::kNone && scratch->count != 1) {
    const char* error = Pbio_GetError(scratch);
    const bool memory = error == nullptr || error == ::pbio::kErrorOutOfMemory;
    return MakeError(memory ? ConversionFailure::kOutOfMemory : ConversionFailure::kExtractFields,
                     qsl::isprintf("cannot write the default of field %u: %s",
                                   schema_field.field_id,
                                   error != nullptr ? error : "out of memory"));
  }
  const std::uint32_t length = Pbio_GetWriteBufferLength(scratch);
  if (length == 0) return field;
  FlexibleSequence<std::uint8_t>::storage_t bytes(length);
  if (!Pbio_WriteToBuffer(scratch, bytes.data(), length)) {
    const char* error = Pbio_GetError(scratch);
    return MakeError(ConversionFailure::kExtractFields,
                     qsl::isprintf("cannot write the default of field %u: %s",
                                   schema_field.field_id, error != nullptr ? error : "failed"));
  }
  field.data.AddOwned(std::move(bytes));
  return field;
}

// Exchanges the records of two objects of one root; allocates nothing, so
// it cannot fail half-way. Cursors are caches and start afresh.
void SwapRecords(Pbio_Object* a, Pbio_Object* b) {
  std::swap(a->records, b->records);
  std::swap(a->count, b->count);
  std::swap(a->capacity, b->capacity);
  a->cursor = ::pbio::LookupCursor{};
  b->cursor = ::pbio::LookupCursor{};
  ::pbio::ForgetCount(a);
  ::pbio::ForgetCount(b);
}

// The entry of `fields` (sorted by id) with that id, or null.
shunt::Field* FindField(FieldList& fields, std::uint32_t field_id) {
  auto it = std::lower_bound(
      fields.begin(), fields.end(), field_id,
      [](const shunt::Field& f, std::uint32_t id) { return f.field_id < id; });
  return it != fields.end() && it->field_id == field_id ? &*it : nullptr;
}

Result<Schema_ComponentUpdate*, ConversionFailure> Convert(
    Schema_ComponentData* data, std::span<const ConversionField> schema_fields) {
  Pbio_Object* data_fields = RootValueObject(data);
  FieldList split;
  if (auto result = shunt::ComponentDataToFields(data_fields, split); !result.ok()) {
    return result.convert_error(ConversionFailure::kExtractFields,
                                "Failed to extract fields from data");
  }
  // The split owns copies of every value, so the data stays untouched until
  // the update exists.
  Pbio_Object* scratch = Pbio_AllocateObject(data_fields);
  if (scratch == nullptr) {
    return MakeError(ConversionFailure::kOutOfMemory, "out of memory");
  }

  FieldList update_fields;
  update_fields.reserve(schema_fields.size());
  qsl::vector<bool> taken(split.size(), false);
  for (const ConversionField& schema_field : schema_fields) {
    // Matched by id: the schema's list need not be in ascending order. A
    // field whose values write nothing (an empty list) reads as absent, as
    // it would after a round trip over the wire; kept, it would neither set
    // nor clear the field.
    if (shunt::Field* found = FindField(split, schema_field.field_id)) {
      const auto index = static_cast<std::size_t>(found - split.data());
      if (taken[index]) continue;  // an id listed twice is taken once
      taken[index] = true;
      if (found->data.size() > 0) {
        update_fields.push_back(std::move(*found));
        continue;
      }
    }
    if (!schema_field.singular) {
      shunt::Field& cleared = update_fields.emplace_back();
      cleared.field_id = schema_field.field_id;
      continue;
    }
    auto default_field = DefaultField(scratch, schema_field);
    if (default_field.has_error()) return default_field.forward_error();
    update_fields.push_back(std::move(default_field).value());
  }

  FieldList no_events;
  bool complete = false;
  Schema_ComponentUpdate update = ComponentUpdateFromShunt(update_fields, no_events, &complete);
  if (!complete) return MakeError(ConversionFailure::kOutOfMemory, "out of memory");
  Schema_ComponentUpdate* handle = NewComponentUpdateHandle(std::move(update));
  if (handle == nullptr) return MakeError(ConversionFailure::kOutOfMemory, "out of memory");
  Pbio_Clear(data_fields);
  return handle;
}

}  // namespace

Result<Schema_ComponentUpdate*, ConversionFailure> ConvertComponentDataIntoUpdate(
    Schema_ComponentData* data, std::span<const ConversionField> schema_fields) {
  try {
    return Convert(data, schema_fields);
  } catch (const std::bad_alloc&) {
    return MakeError(ConversionFailure::kOutOfMemory, "out of memory");
  }
}

Result<> ApplyComponentUpdateToData(const Schema_ComponentUpdate* update,
                                    Schema_ComponentData* data) {
  try {
    FieldList fields;
    FieldList events;
    if (auto split = ComponentUpdateToShunt(*update, fields, events); !split.ok()) {
      return split.forward_error("cannot apply component update");
    }
    if (fields.empty()) return {};

    qsl::unordered_set<std::uint32_t> replaced;
    for (const shunt::Field& field : fields) replaced.insert(field.field_id);

    // The result is built aside from the data's untouched fields plus the
    // update's runs, and replaces the data only once every run merged.
    Pbio_Object* data_fields = RootValueObject(data);
    Pbio_Object* result = Pbio_AllocateObject(data_fields);
    // The shared empty object takes no records and must never be swapped in.
    if (::pbio::IsSharedEmpty(result)) {
      return MakeError("cannot apply component update: out of memory");
    }
    std::uint64_t kept = 0;
    for (std::uint64_t i = 0; i < data_fields->count; ++i) {
      if (!replaced.contains(data_fields->records[i].field_id)) ++kept;
    }
    const std::uint32_t id_count = Pbio_GetUniqueFieldIdCount(data_fields);
    qsl::vector<std::uint32_t> ids(id_count);
    if (id_count > 0) Pbio_GetUniqueFieldIds(data_fields, ids.data());
    for (const std::uint32_t id : ids) {
      if (!replaced.contains(id)) Pbio_ShallowCopyField(data_fields, result, id);
    }
    // A copy refused for depth or memory names its cause in the root's text.
    if (result->count != kept) {
      const char* error = Pbio_GetError(data_fields);
      return MakeError(qsl::string("cannot apply component update: ") +
                       (error != nullptr ? error : "out of memory"));
    }
    for (const shunt::Field& field : fields) {
      if (field.is_cleared()) continue;
      if (!MergeFieldInto(field, result)) {
        const char* error = Pbio_GetError(data_fields);
        return MakeError(qsl::string("cannot apply component update: ") +
                         (error != nullptr ? error : "out of memory"));
      }
    }
    SwapRecords(result, data_fields);
    return {};
  } catch (const std::bad_alloc&) {
    return MakeError("cannot apply component update: out of memory");
  }
}

Result<> MergeComponentUpdateIntoUpdate(Schema_ComponentUpdate* from,
                                        Schema_ComponentUpdate* into) {
  try {
    FieldList from_fields, from_events, into_fields, into_events;
    if (auto split = ComponentUpdateToShunt(*from, from_fields, from_events); !split.ok()) {
      return split.forward_error("cannot merge component updates");
    }
    if (auto split = ComponentUpdateToShunt(*into, into_fields, into_events); !split.ok()) {
      return split.forward_error("cannot merge component updates");
    }

    // `from` wins for every id it sets or clears.
    qsl::unordered_set<std::uint32_t> overridden;
    for (const shunt::Field& field : from_fields) overridden.insert(field.field_id);
    std::erase_if(into_fields,
                  [&](const shunt::Field& field) { return overridden.contains(field.field_id); });
    for (shunt::Field& field : from_fields) into_fields.push_back(std::move(field));
    for (shunt::Field& event : from_events) into_events.push_back(std::move(event));

    bool complete = false;
    Schema_ComponentUpdate merged = ComponentUpdateFromShunt(into_fields, into_events, &complete);
    if (!complete) return MakeError("cannot merge component updates: rebuilding the update failed");
    Pbio_Clear(from->fields);
    Pbio_Clear(from->events);
    *into = std::move(merged);
    return {};
  } catch (const std::bad_alloc&) {
    return MakeError("cannot merge component updates: out of memory");
  }
}

}  // namespace quendalith
