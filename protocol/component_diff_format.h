// The component delta formats, as negotiated per component and direction,
// and their conversion to and from the wire enumeration (same numbers).
#ifndef QUENDALITH_PROTOCOL_COMPONENT_DIFF_FORMAT_H_
#define QUENDALITH_PROTOCOL_COMPONENT_DIFF_FORMAT_H_

#include <cstdint>

#include "protocol/gen/component_diff.pbio.h"

namespace quendalith::shunt {

enum class ComponentDiffFormat : std::int32_t {
  // What conversion yields for a number it does not know.
  unrecognised = 0,
  // The component always travels whole.
  none = 1,
  binary_v1 = 2,
  queue_v1 = 3,
  heuristic_v1 = 4,
};

// The formats this library supports, in the order it lists them: what the
// bridge negotiation offers and what the login tells the locator.
inline constexpr ComponentDiffFormat kSupportedComponentDiffFormats[] = {
    ComponentDiffFormat::none, ComponentDiffFormat::binary_v1, ComponentDiffFormat::queue_v1,
    ComponentDiffFormat::heuristic_v1};

// 1 to 4 map to the same wire values; anything else to 0.
pbio_temporary::quendalith::platform::runtime::ComponentDiff_Format ComponentDiffFormatToProto(
    ComponentDiffFormat format);
// Wire values 1 to 4 map to the same formats; anything else to unrecognised.
ComponentDiffFormat ComponentDiffFormatFromProto(
    pbio_temporary::quendalith::platform::runtime::ComponentDiff_Format format);

}  // namespace quendalith::shunt

#endif  // QUENDALITH_PROTOCOL_COMPONENT_DIFF_FORMAT_H_
