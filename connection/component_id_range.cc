/*
 * Builds the error texts for component ids and command indices that are out of range; the send
 * calls put their own prefix in front.
 */
#include "connection/component_id_range.h"

#include "foundations/isprintf.h"

namespace quendalith {

qsl::string ComponentIdRangeText(std::uint32_t id) {
  return qsl::isprintf("component id %u is outside the valid range 1 to %u.", id, kMaxComponentId);
}

qsl::string CommandIndexRangeText(std::uint32_t index, std::uint32_t max) {
  return qsl::isprintf("command index %u is outside the valid range 1 to %u (indices count from 1).",
                       index, max);
}

}  // namespace quendalith
