#include "connection/component_id_range.h"

#include "foundations/isprintf.h"

namespace quendalith {

qsl::string ComponentIdRangeText(std::uint32_t id) {
  return qsl::isprintf("component id %u is outside the valid range 1 to %u.", id, kMaxComponentId);
}

}  // namespace quendalith
