/*
 * Converts delta formats to and from the wire enumeration by casting through their common number.
 */
#include "protocol/component_diff_format.h"

namespace quendalith::shunt {
namespace {

// Both directions share this check: a new format numbered 5 would convert to 0 until the upper
// bound is raised.
bool IsKnown(std::int32_t value) { return value >= 1 && value <= 4; }

}  // namespace

pbio_temporary::quendalith::platform::runtime::ComponentDiff_Format ComponentDiffFormatToProto(
    ComponentDiffFormat format) {
  auto value = static_cast<std::int32_t>(format);
  return static_cast<pbio_temporary::quendalith::platform::runtime::ComponentDiff_Format>(
      IsKnown(value) ? value : 0);
}

ComponentDiffFormat ComponentDiffFormatFromProto(
    pbio_temporary::quendalith::platform::runtime::ComponentDiff_Format format) {
  auto value = static_cast<std::int32_t>(format);
  return static_cast<ComponentDiffFormat>(IsKnown(value) ? value : 0);
}

}  // namespace quendalith::shunt
