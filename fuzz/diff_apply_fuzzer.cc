// A record list from the wire applied to an old value: validation must
// refuse every malformed list, and a list it accepts must apply within the
// validated length. The same bytes then serve as old and new values for a
// round trip through every diff format.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "shunt/negotiation/component_diff.h"

using quendalith::shunt::ComponentDiffFormat;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > 4096) return 0;
  const std::size_t old_size = std::min<std::size_t>(data[0], size - 1);
  const std::uint8_t* old = data + 1;
  const std::uint8_t* diff = old + old_size;
  const auto diff_size = static_cast<std::uint32_t>(size - 1 - old_size);

  auto length = quendalith::diff::ValidateDiffAndComputeSize(
      ComponentDiffFormat::binary_v1, old, static_cast<std::uint32_t>(old_size), diff, diff_size);
  if (length.ok()) {
    std::vector<std::uint8_t> out(*length);
    if (!quendalith::diff::ApplyDiff(ComponentDiffFormat::binary_v1, old,
                                     static_cast<std::uint32_t>(old_size), diff, diff_size,
                                     out.data())
             .ok()) {
      std::abort();
    }
  }

  for (auto format : {ComponentDiffFormat::binary_v1, ComponentDiffFormat::queue_v1,
                      ComponentDiffFormat::heuristic_v1}) {
    std::vector<std::uint8_t> buffer(4 * diff_size + 64);
    auto written = quendalith::diff::ComputeDiff(format, old, static_cast<std::uint32_t>(old_size),
                                                 diff, diff_size, buffer.data(),
                                                 static_cast<std::uint32_t>(buffer.size()));
    if (!written.ok()) continue;
    auto restored_size = quendalith::diff::ValidateDiffAndComputeSize(
        format, old, static_cast<std::uint32_t>(old_size), buffer.data(), *written);
    if (!restored_size.ok() || *restored_size != diff_size) std::abort();
    std::vector<std::uint8_t> restored(diff_size);
    (void)quendalith::diff::ApplyDiff(format, old, static_cast<std::uint32_t>(old_size),
                                      buffer.data(), *written, restored.data());
    if (diff_size != 0 && std::memcmp(restored.data(), diff, diff_size) != 0) std::abort();
  }
  return 0;
}
