/*
 * Turns a component id into a flat list of field descriptions from the loaded bundle and hands
 * that list, with the caller's data, to the object model's conversion. Bundle and id are checked
 * before the data is touched, so those failures leave it as it was. A failure of the conversion
 * itself keeps its message and gains a flag saying whether the callback hears of it.
 */
#include "schema/component_update_conversion.h"

#include "foundations/isprintf.h"

namespace quendalith::schema {

FieldDefault DefaultFor(const TypeReference& value_type) {
  // The primitive is read only when both pointers are null; a reference with both set counts as an
  // enum.
  if (value_type.enum_definition != nullptr) return FieldDefault::kEnum;
  if (value_type.type_definition != nullptr) return FieldDefault::kObject;
  switch (value_type.primitive) {
    case PrimitiveType::kDouble: return FieldDefault::kDouble;
    case PrimitiveType::kFloat: return FieldDefault::kFloat;
    case PrimitiveType::kInt32: return FieldDefault::kInt32;
    case PrimitiveType::kInt64: return FieldDefault::kInt64;
    case PrimitiveType::kUint32: return FieldDefault::kUint32;
    case PrimitiveType::kUint64: return FieldDefault::kUint64;
    case PrimitiveType::kSint32: return FieldDefault::kSint32;
    case PrimitiveType::kSint64: return FieldDefault::kSint64;
    case PrimitiveType::kFixed32: return FieldDefault::kFixed32;
    case PrimitiveType::kFixed64: return FieldDefault::kFixed64;
    case PrimitiveType::kSfixed32: return FieldDefault::kSfixed32;
    case PrimitiveType::kSfixed64: return FieldDefault::kSfixed64;
    case PrimitiveType::kBool: return FieldDefault::kBool;
    case PrimitiveType::kString: return FieldDefault::kBytes;
    case PrimitiveType::kBytes: return FieldDefault::kBytes;
    case PrimitiveType::kEntityId: return FieldDefault::kEntityId;
    case PrimitiveType::kEntity: return FieldDefault::kObject;
  }
  return FieldDefault::kNone;  // a type number this library does not know
}

qsl::vector<ConversionField> DescribeForConversion(const ComponentDefinition& component) {
  // Field arrays stand for one field per element.
  const qsl::vector<FieldDefinition> fields = ExpandFieldArrays(component.data_fields());
  qsl::vector<ConversionField> out;
  out.reserve(fields.size());
  for (const FieldDefinition& field : fields) {
    // A field that is not singular gets kNone whatever its value type, so a list of doubles is
    // described as (id, false, kNone).
    out.push_back(ConversionField{field.field_id, field.is_singular(),
                                  field.is_singular() ? DefaultFor(field.value_type)
                                                      : FieldDefault::kNone});
  }
  return out;
}

Result<worker::c::Schema_ComponentUpdate*, ConversionError> ConvertComponentDataIntoUpdate(
    const worker::c::Schema_Bundle* bundle, std::uint32_t component_id,
    worker::c::Schema_ComponentData* data) {
  // The null test has to come first, since load_failed() is called through the same pointer.
  if (bundle == nullptr || bundle->load_failed()) {
    return MakeError(ConversionError{}, "Schema bundle is invalid.");
  }
  auto component = bundle->bundle()->FindComponentById(component_id);
  if (!component) {
    return MakeError(ConversionError{},
                     qsl::isprintf("Component ID %u not found in schema bundle.", component_id));
  }
  const qsl::vector<ConversionField> fields = DescribeForConversion(component->get());
  // The qualifier selects the outer namespace's conversion, which takes field descriptions instead
  // of a bundle and an id.
  auto update = quendalith::ConvertComponentDataIntoUpdate(data, fields);
  if (!update.ok()) {
    // The flag is true only for kExtractFields; any other failure code is returned with report
    // false.
    return MakeError(
        ConversionError{update.error().code == ConversionFailure::kExtractFields},
        update.message());
  }
  return update.value();
}

}  // namespace quendalith::schema
