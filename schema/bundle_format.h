// Reading a compiled schema bundle. The message classes are generated from
// schema/proto/schema_bundle.proto, which describes the format; here are
// the readings the format adds to them.
//
// Views point into the parsed input and the parse root: both must outlive
// them. Reading changes the root's internal state (lazy parsing, cursors),
// so one bundle is read by one thread at a time.
#ifndef QUENDALITH_SCHEMA_BUNDLE_FORMAT_H_
#define QUENDALITH_SCHEMA_BUNDLE_FORMAT_H_

#include <cstdint>
#include <string_view>

#include "schema/gen/schema_bundle.pbio.h"

namespace pbio_temporary::quendalith::schema_bundle {

// The member a value holds: the highest field number present (2 to 16); 0
// for none.
std::uint32_t ValueCase(const Value& value);

// The member a type reference holds: 3 (type), 2 (enum) or 1 (primitive) by
// the highest present; 0 for none.
std::uint32_t TypeReferenceCase(const TypeReference& reference);

// The keyword of a bundle primitive number (1 "int32" .. 17 "Entity"); empty
// for any other number.
std::string_view PrimitiveName(std::int32_t primitive);

}  // namespace pbio_temporary::quendalith::schema_bundle

#endif  // QUENDALITH_SCHEMA_BUNDLE_FORMAT_H_
