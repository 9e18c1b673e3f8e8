// Converting component data into an update against a loaded schema bundle:
// looks the component up and hands its data fields, reduced to what the
// conversion needs, to the conversion of the object model.
#ifndef QUENDALITH_SCHEMA_COMPONENT_UPDATE_CONVERSION_H_
#define QUENDALITH_SCHEMA_COMPONENT_UPDATE_CONVERSION_H_

#include <cstdint>

#include "foundations/qsl_containers.h"
#include "foundations/result.h"
#include "schema/bundle_handle.h"
#include "schema/schema_model.h"
#include "schema_object/component_conversion.h"

namespace quendalith::schema {

// The default an absent singular field of this value type takes.
FieldDefault DefaultFor(const TypeReference& value_type);

// The component's data fields in their stored order, as the conversion
// reads them.
qsl::vector<ConversionField> DescribeForConversion(const ComponentDefinition& component);

// Why a conversion failed, and whether the caller's callback hears of it.
struct ConversionError {
  bool report = true;  // false for an out-of-memory failure of the result
};

// A new update holding every field of the component (see
// quendalith::ConvertComponentDataIntoUpdate). Errors: "Schema bundle is
// invalid." for a null or failed bundle, "Component ID <id> not found in
// schema bundle.", "Failed to extract fields from data: <cause>"; the data
// is unchanged on any failure.
[[nodiscard]] Result<worker::c::Schema_ComponentUpdate*, ConversionError>
ConvertComponentDataIntoUpdate(const worker::c::Schema_Bundle* bundle, std::uint32_t component_id,
                               worker::c::Schema_ComponentData* data);

}  // namespace quendalith::schema

#endif  // QUENDALITH_SCHEMA_COMPONENT_UPDATE_CONVERSION_H_
