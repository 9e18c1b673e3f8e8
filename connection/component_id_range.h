// The component ids the send calls accept. A component id is a field number
// in component payloads and in an entity's state, and a field number must
// fit the 29 bits the wire tag leaves it: 1 to 536870911. An id outside
// that range is refused at the call rather than failing the connection
// later, when the writer cannot serialise it.
#ifndef QUENDALITH_CONNECTION_COMPONENT_ID_RANGE_H_
#define QUENDALITH_CONNECTION_COMPONENT_ID_RANGE_H_

#include <cstdint>

#include "foundations/qsl_containers.h"
#include "schema_object/pbio_errors.h"

namespace quendalith {

inline constexpr std::uint32_t kMaxComponentId = ::pbio::kMaxFieldId;

constexpr bool IsValidComponentId(std::uint32_t id) { return id != 0 && id <= kMaxComponentId; }

// "component id <id> is outside the valid range 1 to 536870911."
qsl::string ComponentIdRangeText(std::uint32_t id);

// A command's payload is field 2i - 1 (request) or 2i (response) of its
// component's object, i counted from 1: index 0 and indices whose field
// passes the largest field number cannot be written.
inline constexpr std::uint32_t kMaxCommandRequestIndex = (kMaxComponentId + 1) / 2;
inline constexpr std::uint32_t kMaxCommandResponseIndex = kMaxComponentId / 2;

constexpr bool IsValidCommandIndex(std::uint32_t index, std::uint32_t max) {
  return index != 0 && index <= max;
}

// "command index <i> is outside the valid range 1 to <max> (indices count
// from 1)."
qsl::string CommandIndexRangeText(std::uint32_t index, std::uint32_t max);

}  // namespace quendalith

#endif  // QUENDALITH_CONNECTION_COMPONENT_ID_RANGE_H_
