// The semantic checks of a checked schema file: id ranges of components and
// layers, field ids and field arrays, where `transient` is allowed, enums
// used as map values, enums without values, event and command types, and
// types that contain themselves without end. Reads the model only; every
// finding is an error, in visiting order (enums, types depth first,
// components, layers).
#ifndef QUENDALITH_SCHEMA_CHECK_SCHEMA_H_
#define QUENDALITH_SCHEMA_CHECK_SCHEMA_H_

#include <cstdint>

#include "foundations/result.h"
#include "schema/schema_model.h"

namespace quendalith::schema {

// At most this many recursion chains are reported per type: a graph can
// hold exponentially many.
inline constexpr std::uint32_t kMaxRecursionChainsPerType = 4;
// Types are searched for their chains only up to this many per file; the
// rest are counted in one closing line.
inline constexpr std::uint32_t kMaxRecursiveTypesReported = 64;

[[nodiscard]] Result<> CheckSchemaFile(const SchemaFile& file);

}  // namespace quendalith::schema

#endif  // QUENDALITH_SCHEMA_CHECK_SCHEMA_H_
